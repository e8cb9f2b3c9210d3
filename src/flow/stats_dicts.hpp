// Python forms of statistics and features: the 21-key statistics dict, the
// features dict, and the two array statistics module functions.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "flow/array_stats.hpp"
#include "flow/flow.hpp"
#include "flow/flow_features.hpp"
#include "flow/flow_manager.hpp"

using StatsInputArray = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;

pybind11::dict array_stats_to_dict(const ArrayStats& s);
pybind11::dict features_to_dict(const NativeFlowFeatures& f);
pybind11::dict compute_features_dict(const NativeFlow& flow);
// One features dict per flow, in get_all_flows order.
pybind11::list compute_all_features_dicts(const NativeFlowManager& manager);

// The statistics dict of every element of `arr`; {} when it has none.
pybind11::dict compute_array_stats(const StatsInputArray& arr);
// (names whose array is not empty, 21 values per such name) in dict order.
pybind11::tuple compute_batch_stats(const pybind11::dict& named_arrays);
