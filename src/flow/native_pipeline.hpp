// Reader, filter and decoder over one capture file, one accepted packet at a
// time, each handed to Python as a zelvorin.core.packet.ParsedPacket.
#pragma once

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

#include "capture/pcap_reader.hpp"

class NativeFilter;
class NativeParser;
class ProtocolEngine;

class NativePipeline {
public:
    // The reader is made on `path` but not opened. Parser and filter (null
    // for none) are used, not owned: whoever holds the pipeline keeps them
    // alive.
    NativePipeline(std::string path, const NativeParser& parser, const NativeFilter* filter,
                   bool save_raw_bytes, std::int32_t app_layer_mode);

    // Opens the reader (nothing when it is open already).
    void enter() { reader.open(); }
    // The next packet that passes the filter, converted; StopIteration at
    // the end of the file. The reader's "Reader not opened" when closed.
    // Any other failure drops the packet in progress and leaves the reader
    // at the next record.
    pybind11::object next();
    // Closes the reader when open.
    void exit() { reader.close(); }

    NativePcapReader reader;
    const ProtocolEngine* engine;
    const NativeFilter* filter;
    bool raw_filter;  // the filter decides on raw bytes, before decoding
    bool save_raw_bytes;
    std::int32_t app_layer_mode;
};
