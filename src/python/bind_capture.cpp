// Python surface of the capture file reader.
#include <utility>

#include <pybind11/pybind11.h>

#include "capture/pcap_reader.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

namespace zelvorin::python {

namespace {

// Both __iter__ and __enter__ open the reader and return it, so a for loop and a with block each
// start reading without a separate open call.
NativePcapReader& open_and_return(NativePcapReader& reader) {
    reader.open();
    return reader;
}

// The record is copied into bytes before check_not_shrunk runs, so a record cut during the copy is
// not returned. The end of the file raises StopIteration.
py::tuple next_record(NativePcapReader& reader) {
    auto pkt = reader.next_packet();
    if (!pkt) throw py::stop_iteration();
    py::bytes data(reinterpret_cast<const char*>(pkt->data), pkt->caplen);
    reader.check_not_shrunk();  // the copy may hold zeros from pages that vanished
    return py::make_tuple(pkt->timestamp, std::move(data), pkt->caplen, pkt->wirelen, pkt->link_type);
}

}  // namespace

// The __exit__ lambda returns None, which is falsy, so any exception raised in the with block
// still propagates after close.
void bind_capture(py::module_& m) {
    py::class_<NativePcapReader>(m, "NativePcapReader")
        .def(py::init<std::string>(), py::arg("path"))
        .def("__iter__", &open_and_return, py::return_value_policy::reference_internal)
        .def("__next__", &next_record)
        .def("open", &NativePcapReader::open)
        .def("close", &NativePcapReader::close)
        .def_property_readonly("link_type", &NativePcapReader::link_type,
                               py::return_value_policy::reference_internal)
        .def("__enter__", &open_and_return, py::return_value_policy::reference_internal)
        .def("__exit__", [](NativePcapReader& reader, const py::object&, const py::object&,
                            const py::object&) { reader.close(); });
}

}  // namespace zelvorin::python
