// Options and counters of a whole-file processing run.
#pragma once

#include <cstdint>

#include "flow/flow_manager.hpp"

struct ProcessConfig {
    bool filter_ack = false;      // drop pure acknowledgements
    bool filter_rst = false;      // drop segments with RST set
    bool filter_retrans = true;   // drop retransmissions (counted either way)
    NativeFlowManagerConfig flow_config;  // carried only: the manager keeps its own
    std::int32_t app_layer_mode = 0;
    bool save_raw_bytes = false;
};

struct ProcessStats {
    std::int64_t packets_processed = 0;
    std::int64_t packets_filtered = 0;
    std::int64_t flows_created = 0;  // every flow the manager holds after the run
    std::int64_t errors = 0;
};
