// Python dict of the profiling counters. Needs the interpreter.
#pragma once

#include <pybind11/pybind11.h>

// {"total_ns", "parse_layer_ns", "fill_struct_ns", "next_proto_ns",
//  "total_packets", "total_layers", "primitives": {name: {"ns", "count"}}}
pybind11::dict profiling_get_stats();
