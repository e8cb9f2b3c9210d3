/*
 * Finds the shared test-data folder, loads JSON vector files from it, and converts between bytes
 * and lowercase hex text.
 */
#include "shared_data.hpp"

#include <fstream>
#include <stdexcept>

std::optional<std::filesystem::path> shared_dir() {
    const std::filesystem::path candidates[] = {
        std::filesystem::path(ZELVORIN_SOURCE_DIR).parent_path() / "shared",
        "/work/shared",
    };
    // The folder beside the source tree is tried first, and a candidate counts only if it holds a
    // vectors subfolder.
    for (const auto& c : candidates)
        if (std::filesystem::is_directory(c / "vectors")) return c;
    return std::nullopt;
}

nlohmann::json load_vectors(const std::string& file) {
    const auto dir = shared_dir();
    // A null result means the folder is absent, which the skip macro tests; a folder that exists
    // but lacks the file throws instead.
    if (!dir) return nullptr;
    std::ifstream in(*dir / "vectors" / file);
    if (!in) throw std::runtime_error("cannot open vector file " + file);
    return nlohmann::json::parse(in);
}

std::vector<std::uint8_t> unhex(const std::string& hex) {
    // Each byte is one two-digit pair parsed in base 16.
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    std::vector<std::uint8_t> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t len) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(2 * len);
    for (std::size_t i = 0; i < len; ++i) {
        // High nibble first, lowercase, so 0x4f gives "4f".
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 15]);
    }
    return s;
}
