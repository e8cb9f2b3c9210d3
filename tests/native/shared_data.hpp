// The shared test data beside the repository (published vectors, real
// captures) for the native tests, and hex helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// ../shared next to the source tree, else /work/shared; nothing when absent.
std::optional<std::filesystem::path> shared_dir();

// A vector file of shared/vectors, or null when the folder is absent.
nlohmann::json load_vectors(const std::string& file);

std::vector<std::uint8_t> unhex(const std::string& hex);
std::string to_hex(const std::uint8_t* data, std::size_t len);
inline std::string to_hex(const std::vector<std::uint8_t>& v) { return to_hex(v.data(), v.size()); }
inline std::string to_hex(const std::string& s) {
    return to_hex(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Skips the current test when the shared vectors are absent.
#define LOAD_VECTORS_OR_SKIP(var, file)                                 \
    const nlohmann::json var = load_vectors(file);                      \
    if (var.is_null()) GTEST_SKIP() << "shared vectors absent: " << file
