// The reader's single-pass memory release: pages handed back behind the
// read position must still read correctly, and every record stays intact.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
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
    std::uint64_t read_at_first_release = 0;
    while (const auto rec = reader.next_packet()) {
        if (count == 0) first = rec->data;
        if (rec->caplen != kLen || rec->timestamp != double(count)) ++bad;
        for (std::uint32_t i = 0; i < kLen; i += 997)
            if (rec->data[i] != pattern(count, i)) ++bad;
        ++count;
        reader.release_read();
        if (read_at_first_release == 0 && reader.release_calls() > 0)
            read_at_first_release = 24 + std::uint64_t{count} * (16 + kLen);
    }
    // Nothing is released before 64 MB have been read, and the first record
    // to reach them releases.
    constexpr std::uint64_t kFirst = std::uint64_t{64} << 20;
    EXPECT_GE(read_at_first_release, kFirst);
    EXPECT_LT(read_at_first_release, kFirst + 16 + kLen);
    EXPECT_EQ(count, kRecords);
    EXPECT_EQ(bad, 0u);
    // In steps of 32 MB, not page by page once the first step is behind.
    const std::uint64_t file_bytes = 24 + std::uint64_t{kRecords} * (16 + kLen);
    EXPECT_GE(reader.release_calls(), 1u);
    EXPECT_LE(reader.release_calls(), file_bytes / (std::uint64_t{32} << 20));
    // The first record's pages were released long ago; they read from the file again.
    ASSERT_NE(first, nullptr);
    for (std::uint32_t i = 0; i < kLen; ++i) bad += first[i] != pattern(0, i);
    EXPECT_EQ(bad, 0u);
    reader.close();
    std::filesystem::remove(path);
}

namespace {

// A classic capture of a small record and one of `big` patterned bytes.
std::string two_record_capture(std::uint32_t big) {
    std::string out;
    for (std::uint32_t v : {0xa1b2c3d4u, 0x00040002u, 0u, 0u, 262144u, 1u}) put32(out, v);
    for (std::uint32_t r = 0; r < 2; ++r) {
        const std::uint32_t len = r == 0 ? 60 : big;
        for (std::uint32_t v : {r, 0u, len, len}) put32(out, v);
        for (std::uint32_t i = 0; i < len; ++i) out.push_back(static_cast<char>(pattern(r, i)));
    }
    return out;
}

}  // namespace

TEST(PcapReaderShrink, RecordCutWhileReadFailsAndOtherReadersReadOn) {
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint32_t big = static_cast<std::uint32_t>(8 * page);
    const std::string bytes = two_record_capture(big);
    const auto dir = std::filesystem::temp_directory_path();
    const std::string cut_path = (dir / ("zelvorin_cut_" + std::to_string(::getpid()) + ".pcap")).string();
    const std::string kept_path = (dir / ("zelvorin_kept_" + std::to_string(::getpid()) + ".pcap")).string();
    for (const auto& p : {cut_path, kept_path}) std::ofstream(p, std::ios::binary) << bytes;

    NativePcapReader cut(cut_path), kept(kept_path);
    cut.open();
    kept.open();
    ASSERT_TRUE(cut.next_packet());
    const std::uint64_t big_data = 24 + 16 + 60 + 16;
    const std::uint64_t at = (big_data / page + 3) * page;  // three pages into the big record stay
    ASSERT_EQ(::truncate(cut_path.c_str(), static_cast<off_t>(at)), 0);

    const auto rec = cut.next_packet();  // its header is still in the file
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->caplen, big);
    std::uint32_t wrong_kept = 0, nonzero_gone = 0;
    for (std::uint32_t i = 0; i < big; ++i) {
        if (big_data + i < at)
            wrong_kept += rec->data[i] != pattern(1, i);
        else if (big_data + i >= (at + page - 1) / page * page)
            nonzero_gone += rec->data[i] != 0;
    }
    EXPECT_EQ(wrong_kept, 0u);
    EXPECT_EQ(nonzero_gone, 0u);
    const std::string message = "Capture file shrank while open: " + cut_path;
    for (int i = 0; i < 2; ++i) {  // the consumer's check, then every later read
        try {
            if (i == 0) cut.check_not_shrunk();
            else cut.next_packet();
            ADD_FAILURE() << "no error after the cut, step " << i;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    }

    // The other mapping is not touched.
    std::uint32_t records = 0, wrong = 0;
    while (const auto r = kept.next_packet()) {
        for (std::uint32_t i = 0; i < r->caplen; ++i) wrong += r->data[i] != pattern(records, i);
        ++records;
    }
    EXPECT_NO_THROW(kept.check_not_shrunk());
    EXPECT_EQ(records, 2u);
    EXPECT_EQ(wrong, 0u);

    // Opened again, the shorter file is simply a capture that ends early.
    cut.close();
    cut.open();
    EXPECT_TRUE(cut.next_packet());
    EXPECT_FALSE(cut.next_packet());
    EXPECT_NO_THROW(cut.check_not_shrunk());
    cut.close();
    kept.close();
    std::filesystem::remove(cut_path);
    std::filesystem::remove(kept_path);
}
