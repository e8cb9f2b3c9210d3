// Python surface of flows: processing options and counters, the flow table,
// flows and their parts, statistics and features; and the two array
// statistics functions.
//
// Lifetimes: a flow is shared between its table and every Python object of
// it (NativeFlow derives from enable_shared_from_this, so even a view made
// from a raw pointer co-owns the flow). A flow object therefore stays valid
// after clear() drops the flow from its table. A flow stores its packets in
// a compact form; the first view of a packet builds its full record, which
// the flow keeps at a fixed address, and each packet view keeps its flow
// object alive.
//
// An AggregatedFlowInfo is a snapshot owned by its Python object; its record
// attributes are views that keep it alive.
#include <memory>
#include <stdexcept>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "engine/native_parser.hpp"
#include "engine/packet.hpp"
#include "flow/aggregated_flow_info.hpp"
#include "flow/array_stats.hpp"
#include "flow/flow.hpp"
#include "flow/flow_aggregation.hpp"
#include "flow/flow_features.hpp"
#include "flow/flow_manager.hpp"
#include "flow/process_file.hpp"
#include "engine/native_parser.hpp"
#include "filter/native_filter.hpp"
#include "flow/stats_dicts.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

namespace zelvorin::python {

namespace {

constexpr auto kView = py::return_value_policy::reference_internal;

// A read-write record member: reads give a view into the owner, writes copy
// the given record in.
template <class Cls, class C, class D>
void def_record(Cls& cls, const char* name, D C::*pm) {
    cls.def_property(
        name, [pm](C& c) -> D& { return c.*pm; },
        [pm](C& c, const D* v) { c.*pm = required(v); }, kView);
}

py::list flow_packets(const py::object& self) {
    auto& flow = self.cast<NativeFlow&>();
    py::list out(flow.packets.size());
    std::size_t i = 0;
    // Each packet's full record is built on its first view and kept.
    for (NativeParsedPacket& p : flow.packets) out[i++] = py::cast(&p, kView, self);
    return out;
}

py::list all_flows(const py::object& self) {
    const auto flows = self.cast<NativeFlowManager&>().get_all_flows();
    py::list out(flows.size());
    for (std::size_t i = 0; i < flows.size(); ++i) out[i] = py::cast(flows[i], kView, self);
    return out;
}

// Each aggregate is a snapshot moved into its own Python object. The flows
// are held for the whole call, so a finalizer run by an allocation here that
// clears the manager cannot free one under us.
py::list aggregate_all(const NativeFlowManager& manager, const NativeParser* parser) {
    const ProtocolEngine& engine = required(parser).engine;
    const auto listed = manager.get_all_flows();
    std::vector<std::shared_ptr<const NativeFlow>> flows;
    flows.reserve(listed.size());
    for (const NativeFlow* f : listed) flows.push_back(f->shared_from_this());
    py::list out(flows.size());
    for (std::size_t i = 0; i < flows.size(); ++i) out[i] = py::cast(aggregate_flow_info(*flows[i], engine));
    return out;
}

py::tuple flow_data_row(const NativeFlow& f) {
    const NativeFlowKey& k = f.key;
    const NativeFlowMetrics& m = f.metrics;
    return py::make_tuple(
        k.src_ip, k.dst_ip, k.src_port, k.dst_port, k.protocol, k.vlan_id, f.start_time, f.end_time,
        m.packet_count, m.byte_count, m.up_packet_count, m.up_byte_count, m.down_packet_count,
        m.down_byte_count, m.syn_count, m.fin_count, m.rst_count, m.ack_count, m.psh_count,
        m.urg_count, m.retrans_count, m.out_of_order_count, m.min_window, m.max_window,
        m.sum_window, f.is_quic, f.quic_dcid_len);
}

py::list export_all_flow_data(const NativeFlowManager& manager) {
    const auto flows = manager.get_all_flows();
    py::list out(flows.size());
    for (std::size_t i = 0; i < flows.size(); ++i) out[i] = flow_data_row(*flows[i]);
    return out;
}

// A NativeFilter as process_file applies it: on raw bytes when it can
// decide there, otherwise on the record's dict form, as the pipeline does.
class NativeRecordFilter final : public RecordFilter {
public:
    NativeRecordFilter(const NativeFilter& filter, const ProtocolEngine& engine, bool save_raw_bytes)
        : filter_(filter), engine_(engine), save_raw_bytes_(save_raw_bytes) {}

    bool raw_capable() const override { return filter_.can_match_raw(); }
    bool matches_raw(const RawPacket& r) const override {
        return filter_.matches_raw(r.data, r.caplen, r.link_type);
    }
    // The dict is the filter's alone, so undecodable text is replaced
    // rather than failing the whole run.
    bool matches_decoded(const RawPacket& r) const override {
        const auto parsed = py::reinterpret_steal<py::dict>(engine_.parse_packet(
            r.data, r.caplen, static_cast<std::int32_t>(r.link_type), save_raw_bytes_, DictText::replace));
        return filter_.matches(parsed);
    }

private:
    const NativeFilter& filter_;
    const ProtocolEngine& engine_;
    bool save_raw_bytes_;
};

// Packets dropped for want of room in the flow table change no counter, so
// the run says so once, at its end.
void warn_untracked(const ProcessStats& stats, const NativeFlowManager& manager) {
    if (stats.untracked_table_full == 0) return;
    const std::string message = "process_file: " + std::to_string(stats.untracked_table_full) +
                                (stats.untracked_table_full == 1 ? " packet was" : " packets were") +
                                " not tracked: the flow table was full (max_flows " +
                                std::to_string(manager.config.max_flows) + " reached)";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw py::error_already_set();
}

// The filter argument: None, or a NativeFilter (anything else fails the
// cast, before the file is opened).
ProcessStats run_process_file(const std::string& path, const NativeParser* parser, const py::object& filter,
                              const ProcessConfig* config, NativeFlowManager* manager) {
    const NativeParser& p = required(parser);
    const ProcessConfig& c = required(config);
    NativeFlowManager& fm = required(manager);
    ProcessStats stats;
    if (filter.is_none()) {
        stats = process_file(path, p.engine, nullptr, c, fm);
    } else {
        const NativeRecordFilter record_filter(filter.cast<const NativeFilter&>(), p.engine, c.save_raw_bytes);
        stats = process_file(path, p.engine, &record_filter, c, fm);
    }
    warn_untracked(stats, fm);
    return stats;
}

}  // namespace

void bind_stats(py::module_& m) {
    m.def("compute_array_stats", &compute_array_stats, py::arg("arr"));
    m.def("compute_batch_stats", &compute_batch_stats, py::arg("named_arrays"));
}

void bind_flow(py::module_& m) {
    py::class_<ProcessConfig> process_config(m, "ProcessConfig");
    process_config.def(py::init<>())
        .def_readwrite("filter_ack", &ProcessConfig::filter_ack)
        .def_readwrite("filter_rst", &ProcessConfig::filter_rst)
        .def_readwrite("filter_retrans", &ProcessConfig::filter_retrans);
    def_record(process_config, "flow_config", &ProcessConfig::flow_config);
    process_config.def_readwrite("app_layer_mode", &ProcessConfig::app_layer_mode)
        .def_readwrite("save_raw_bytes", &ProcessConfig::save_raw_bytes);

    py::class_<ProcessStats>(m, "ProcessStats")
        .def(py::init<>())
        .def_readonly("packets_processed", &ProcessStats::packets_processed)
        .def_readonly("packets_filtered", &ProcessStats::packets_filtered)
        .def_readonly("flows_created", &ProcessStats::flows_created)
        .def_readonly("errors", &ProcessStats::errors);

    // One default configuration, made now, serves every call that omits it;
    // the run only reads it. The stats keep the parser and the filter alive.
    m.def("process_file", &run_process_file, py::arg("pcap_path"), py::arg("parser"),
          py::arg("filter") = py::none(), py::arg("config") = ProcessConfig(), py::arg("flow_manager"),
          py::keep_alive<0, 2>(), py::keep_alive<0, 3>());

    py::class_<NativeFlowManagerConfig>(m, "NativeFlowManagerConfig")
        .def(py::init<>())
        .def_readwrite("udp_timeout", &NativeFlowManagerConfig::udp_timeout)
        .def_readwrite("tcp_cleanup_timeout", &NativeFlowManagerConfig::tcp_cleanup_timeout)
        .def_readwrite("max_flows", &NativeFlowManagerConfig::max_flows);

    py::class_<NativeFlowKey>(m, "NativeFlowKey")
        .def(py::init<>())
        .def_readwrite("src_ip", &NativeFlowKey::src_ip)
        .def_readwrite("dst_ip", &NativeFlowKey::dst_ip)
        .def_readwrite("src_port", &NativeFlowKey::src_port)
        .def_readwrite("dst_port", &NativeFlowKey::dst_port)
        .def_readwrite("protocol", &NativeFlowKey::protocol)
        .def_readwrite("vlan_id", &NativeFlowKey::vlan_id)
        .def(
            "direction",
            [](const NativeFlowKey& k, const std::string& ip, std::uint16_t port) {
                return k.direction(ip, port);
            },
            py::arg("pkt_src_ip"), py::arg("pkt_src_port"));

    py::class_<NativeFlowMetrics>(m, "NativeFlowMetrics")
        .def(py::init<>())
        .def_readwrite("packet_count", &NativeFlowMetrics::packet_count)
        .def_readwrite("byte_count", &NativeFlowMetrics::byte_count)
        .def_readwrite("up_packet_count", &NativeFlowMetrics::up_packet_count)
        .def_readwrite("up_byte_count", &NativeFlowMetrics::up_byte_count)
        .def_readwrite("down_packet_count", &NativeFlowMetrics::down_packet_count)
        .def_readwrite("down_byte_count", &NativeFlowMetrics::down_byte_count)
        .def_readwrite("syn_count", &NativeFlowMetrics::syn_count)
        .def_readwrite("fin_count", &NativeFlowMetrics::fin_count)
        .def_readwrite("rst_count", &NativeFlowMetrics::rst_count)
        .def_readwrite("ack_count", &NativeFlowMetrics::ack_count)
        .def_readwrite("psh_count", &NativeFlowMetrics::psh_count)
        .def_readwrite("urg_count", &NativeFlowMetrics::urg_count)
        .def_readwrite("retrans_count", &NativeFlowMetrics::retrans_count)
        .def_readwrite("out_of_order_count", &NativeFlowMetrics::out_of_order_count)
        .def_readwrite("min_window", &NativeFlowMetrics::min_window)
        .def_readwrite("max_window", &NativeFlowMetrics::max_window)
        .def_readwrite("sum_window", &NativeFlowMetrics::sum_window);

    py::class_<ArrayStats>(m, "NativeArrayStats")
        .def(py::init<>())
        .def_readonly("mean", &ArrayStats::mean)
        .def_readonly("std_val", &ArrayStats::std_val)
        .def_readonly("var", &ArrayStats::var)
        .def_readonly("lo", &ArrayStats::lo)
        .def_readonly("hi", &ArrayStats::hi)
        .def_readonly("median", &ArrayStats::median)
        .def_readonly("total", &ArrayStats::total)
        .def_readonly("up_mean", &ArrayStats::up_mean)
        .def_readonly("up_std", &ArrayStats::up_std)
        .def_readonly("up_lo", &ArrayStats::up_lo)
        .def_readonly("up_hi", &ArrayStats::up_hi)
        .def_readonly("up_total", &ArrayStats::up_total)
        .def_readonly("dn_mean", &ArrayStats::dn_mean)
        .def_readonly("dn_std", &ArrayStats::dn_std)
        .def_readonly("dn_lo", &ArrayStats::dn_lo)
        .def_readonly("dn_hi", &ArrayStats::dn_hi)
        .def_readonly("dn_total", &ArrayStats::dn_total)
        .def_readonly("n", &ArrayStats::n)
        .def_readonly("n_up", &ArrayStats::n_up)
        .def_readonly("n_dn", &ArrayStats::n_dn);

    py::class_<NativeFlowFeatures>(m, "NativeFlowFeatures")
        .def(py::init<>())
        .def_readonly("packet_lengths", &NativeFlowFeatures::packet_lengths)
        .def_readonly("ip_lengths", &NativeFlowFeatures::ip_lengths)
        .def_readonly("trans_lengths", &NativeFlowFeatures::trans_lengths)
        .def_readonly("app_lengths", &NativeFlowFeatures::app_lengths)
        .def_readonly("iats", &NativeFlowFeatures::iats)
        .def_readonly("payload_bytes", &NativeFlowFeatures::payload_bytes)
        .def_readonly("tcp_flags", &NativeFlowFeatures::tcp_flags)
        .def_readonly("tcp_window", &NativeFlowFeatures::tcp_window)
        .def_readonly("has_packet_lengths", &NativeFlowFeatures::has_packet_lengths)
        .def_readonly("has_ip_lengths", &NativeFlowFeatures::has_ip_lengths)
        .def_readonly("has_trans_lengths", &NativeFlowFeatures::has_trans_lengths)
        .def_readonly("has_app_lengths", &NativeFlowFeatures::has_app_lengths)
        .def_readonly("has_iats", &NativeFlowFeatures::has_iats)
        .def_readonly("has_payload_bytes", &NativeFlowFeatures::has_payload_bytes)
        .def_readonly("has_tcp_flags", &NativeFlowFeatures::has_tcp_flags)
        .def_readonly("has_tcp_window", &NativeFlowFeatures::has_tcp_window)
        .def_readonly("iat_values", &NativeFlowFeatures::iat_values)
        .def_readonly("duration", &NativeFlowFeatures::duration)
        .def_readonly("packet_count", &NativeFlowFeatures::packet_count)
        .def_readonly("total_bytes", &NativeFlowFeatures::total_bytes);

    py::class_<NativeFlow, std::shared_ptr<NativeFlow>> flow(m, "NativeFlow");
    flow.def(py::init<>());
    def_record(flow, "key", &NativeFlow::key);
    def_record(flow, "metrics", &NativeFlow::metrics);
    // A getter made as a method: help() then names its argument `self`, as
    // for def_readonly. Python gets a new list each time.
    const auto sequence = [&flow](auto get) {
        return py::cpp_function([get](const NativeFlow& self) -> decltype(auto) { return (self.*get)(); },
                                py::is_method(flow));
    };
    constexpr auto kInternal = py::return_value_policy::reference_internal;
    flow.def_readwrite("start_time", &NativeFlow::start_time)
        .def_readwrite("end_time", &NativeFlow::end_time)
        .def_property_readonly("seq_packet_lengths", sequence(&NativeFlow::seq_packet_lengths), kInternal)
        .def_property_readonly("seq_ip_lengths", sequence(&NativeFlow::seq_ip_lengths), kInternal)
        .def_property_readonly("seq_trans_lengths", sequence(&NativeFlow::seq_trans_lengths), kInternal)
        .def_property_readonly("seq_app_lengths", sequence(&NativeFlow::seq_app_lengths), kInternal)
        .def_property_readonly("seq_timestamps", sequence(&NativeFlow::seq_timestamps), kInternal)
        .def_property_readonly("seq_payload_bytes", sequence(&NativeFlow::seq_payload_bytes), kInternal)
        .def_property_readonly("seq_tcp_flags", sequence(&NativeFlow::seq_tcp_flags), kInternal)
        .def_property_readonly("seq_tcp_windows", sequence(&NativeFlow::seq_tcp_windows), kInternal)
        .def_readonly("is_quic", &NativeFlow::is_quic)
        .def_readonly("quic_dcid_len", &NativeFlow::quic_dcid_len)
        .def_property_readonly("packets", &flow_packets)
        .def_property_readonly("packet_count",
                               [](const NativeFlow& f) { return f.metrics.packet_count; })
        .def_property_readonly("duration", [](const NativeFlow& f) { return f.end_time - f.start_time; })
        // The caller's packet stays as it is: the flow stores a copy.
        .def(
            "add_packet", [](NativeFlow& f, const NativeParsedPacket* p) { f.add_packet(required(p)); },
            py::arg("pkt"))
        .def(
            "update_tcp_state",
            [](NativeFlow& f, const NativeParsedPacket* p, std::int32_t direction) {
                f.update_tcp_state(required(p), direction);
            },
            py::arg("pkt"), py::arg("direction"))
        .def("is_tcp_closed", &NativeFlow::is_tcp_closed)
        .def("compute_features", &NativeFlow::compute_features)
        .def("compute_features_dict", &compute_features_dict)
        .def(
            "aggregate_full",
            [](const NativeFlow& f, const NativeParser* p) { return f.aggregate_full(required(p)); },
            py::arg("parser"));

    py::class_<AggregatedFlowInfo>(m, "AggregatedFlowInfo")
        .def_readonly("has_tls", &AggregatedFlowInfo::has_tls)
        .def_readonly("tls", &AggregatedFlowInfo::tls)
        .def_readonly("has_dns", &AggregatedFlowInfo::has_dns)
        .def_readonly("dns", &AggregatedFlowInfo::dns)
        .def_readonly("has_quic", &AggregatedFlowInfo::has_quic)
        .def_readonly("quic", &AggregatedFlowInfo::quic)
        .def_readonly("ext_protocol", &AggregatedFlowInfo::ext_protocol)
        .def_readonly("ip_version", &AggregatedFlowInfo::ip_version)
        .def_readonly("tls_reassembled", &AggregatedFlowInfo::tls_reassembled);

    py::class_<NativeFlowManager>(m, "NativeFlowManager")
        .def(py::init<>())
        .def(py::init([](const NativeFlowManagerConfig* c) {
                 return std::make_unique<NativeFlowManager>(required(c));
             }),
             py::arg("config"))
        .def(
            "get_or_create",
            [](NativeFlowManager& fm, const NativeParsedPacket* p) { return fm.get_or_create(required(p)); },
            py::arg("pkt"), kView)
        .def("get_all_flows", &all_flows)
        .def("flow_count", &NativeFlowManager::flow_count)
        .def("total_flow_count", &NativeFlowManager::total_flow_count)
        .def("clear", &NativeFlowManager::clear)
        .def("compute_all_features_dicts", &compute_all_features_dicts)
        .def("aggregate_all", &aggregate_all, py::arg("parser"))
        .def("export_all_flow_data", &export_all_flow_data);
}

}  // namespace zelvorin::python
