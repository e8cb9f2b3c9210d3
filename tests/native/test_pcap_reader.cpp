// The reader's single-pass memory release: pages handed back behind the
// read position must still read correctly, and every record stays intact.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "capture/pcap_reader.hpp"

namespace {

void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::uint8_t pattern(std::uint32_t record, std::uint32_t i) {
    return static_cast<std::uint8_t>(record * 131u + i * 7u + (i >> 8));
}

}  // namespace

TEST(PcapReaderRelease, RecordsReadIntactAcrossReleasedPages) {
    // Big enough to cross several release steps.
    constexpr std::uint32_t kRecords = 1600, kLen = 60000;
    const std::string path =
        (std::filesystem::temp_directory_path() / ("zelvorin_release_" + std::to_string(::getpid()) + ".pcap"))
            .string();
    {
        std::ofstream f(path, std::ios::binary);
        std::string hdr;
        for (std::uint32_t v : {0xa1b2c3d4u, 0x00040002u, 0u, 0u, 65535u, 1u}) put32(hdr, v);
        f.write(hdr.data(), static_cast<std::streamsize>(hdr.size()));
        std::string rec(16 + kLen, '\0');
        for (std::uint32_t r = 0; r < kRecords; ++r) {
            rec.clear();
            for (std::uint32_t v : {r, 0u, kLen, kLen}) put32(rec, v);
            for (std::uint32_t i = 0; i < kLen; ++i) rec.push_back(static_cast<char>(pattern(r, i)));
            f.write(rec.data(), static_cast<std::streamsize>(rec.size()));
        }
    }

    NativePcapReader reader(path);
    reader.open();
    const std::uint8_t* first = nullptr;
    std::uint32_t count = 0, bad = 0;
    while (const auto rec = reader.next_packet()) {
        if (count == 0) first = rec->data;
        if (rec->caplen != kLen || rec->timestamp != double(count)) ++bad;
        for (std::uint32_t i = 0; i < kLen; i += 997)
            if (rec->data[i] != pattern(count, i)) ++bad;
        ++count;
        reader.release_read();
    }
    EXPECT_EQ(count, kRecords);
    EXPECT_EQ(bad, 0u);
    // The first record's pages were released long ago; they read from the file again.
    ASSERT_NE(first, nullptr);
    for (std::uint32_t i = 0; i < kLen; ++i) bad += first[i] != pattern(0, i);
    EXPECT_EQ(bad, 0u);
    reader.close();
    std::filesystem::remove(path);
}
