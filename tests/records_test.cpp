/*
 * Checks the binary records of matrices and feature parameters byte for byte against hand-built
 * expectations. Small helpers append native-order words to a byte vector, wrap bytes in a rewound
 * temporary stream, and capture what a writer put into one, so every test can compare exact bytes
 * or feed crafted headers to the readers. Matrix records are read both from stdio streams and from
 * in-memory Readers, and the tests require both paths to accept and refuse the same inputs. The
 * parameter tests pin the seven-word layout, loading and saving by path, and the bounds a model's
 * parameters must meet.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/descriptor/FeatParameters.h"
#include "engine/model/MatrixRecord.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the four bytes of the value in host order, so every expected record assumes the writer
// also uses host order.
void appendInt(Bytes& b, std::int32_t v) {
  const auto* p = reinterpret_cast<const unsigned char*>(&v);
  b.insert(b.end(), p, p + 4);
}
void appendFloat(Bytes& b, float v) {
  const auto* p = reinterpret_cast<const unsigned char*>(&v);
  b.insert(b.end(), p, p + 4);
}

// A read-only stream over the given bytes.
FILE* streamOf(const Bytes& bytes) {
  FILE* f = std::tmpfile();
  // An empty input gives an empty stream, which the short-header cases use for their zero-byte
  // input.
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  // Rewinding puts the read position at byte 0 for the reader under test.
  std::rewind(f);
  return f;
}

Bytes contentsOf(FILE* f) {
  std::fflush(f);
  // The flush pushes buffered bytes to the file; the position is still at the end of what was
  // written, so ftell gives the record length.
  const long size = std::ftell(f);
  Bytes out(static_cast<std::size_t>(size));
  std::rewind(f);
  // A short read empties the result, so a comparison fails instead of matching a partly filled
  // buffer.
  if (size > 0 && std::fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
  return out;
}

template <typename T>
Bytes written(const cv::Mat_<T>& m) {
  FILE* f = std::tmpfile();
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
  // returning void.
  EXPECT_EQ(zeq::io::writeMat(m, f), 0);
  Bytes b = contentsOf(f);
  std::fclose(f);
  return b;
}

TEST(MatrixRecord, FloatLayoutIsRowsColsThenRowMajorElements) {
  // Rows are (1, 2), (3, 4), (5, 6); the record is 8 header bytes plus 24 element bytes in that
  // row order.
  const cv::Mat_<float> m = (cv::Mat_<float>(3, 2) << 1, 2, 3, 4, 5, 6);
  Bytes expected;
  appendInt(expected, 3);
  appendInt(expected, 2);
  for (float v : {1.f, 2.f, 3.f, 4.f, 5.f, 6.f}) appendFloat(expected, v);
  EXPECT_EQ(written(m), expected);
}

TEST(MatrixRecord, RoundTripsEveryElementTypeByteForByte) {
  // A fixed seed keeps the random contents the same on every run.
  cv::RNG rng(7);
  cv::Mat_<unsigned char> u8(4, 3);
  rng.fill(u8, cv::RNG::UNIFORM, 0, 255);
  cv::Mat_<int> i32(2, 5);
  rng.fill(i32, cv::RNG::UNIFORM, -1000, 1000);
  cv::Mat_<float> f32(3, 3);
  rng.fill(f32, cv::RNG::NORMAL, 0, 10);
  cv::Mat_<double> f64(1, 7);
  rng.fill(f64, cv::RNG::NORMAL, 0, 10);

  // Compares the rewritten bytes with the first ones rather than element values, so the header and
  // each element's bit pattern must survive the read for every element type.
  const auto roundTrip = [](const auto& m) {
    using M = std::decay_t<decltype(m)>;
    const Bytes first = written(m);
    FILE* f = streamOf(first);
    // The destination starts empty, so readMat has to allocate it from the header.
    M back;
    EXPECT_EQ(zeq::io::readMat(back, f), 0);
    std::fclose(f);
    EXPECT_EQ(written(back), first);
  };
  roundTrip(u8);
  roundTrip(i32);
  roundTrip(f32);
  roundTrip(f64);
}

TEST(MatrixRecord, EmptyMatrixIsTwoZeroWords) {
  // A default matrix has 0 rows and 0 cols, giving two zero int32 words and no elements.
  const Bytes b = written(cv::Mat_<float>());
  EXPECT_EQ(b, Bytes(8, 0));
  FILE* f = streamOf(b);
  // Starting from a filled 2 x 2 matrix shows that reading the empty record really empties the
  // destination.
  cv::Mat_<float> back = cv::Mat_<float>::ones(2, 2);
  EXPECT_EQ(zeq::io::readMat(back, f), 0);
  EXPECT_TRUE(back.empty());
  std::fclose(f);
}

TEST(MatrixRecord, ReusesBufferOfSameSizeAndReplacesOtherwise) {
  const Bytes b = written(cv::Mat_<float>(cv::Mat_<float>::ones(2, 2) * 5));
  cv::Mat_<float> target = cv::Mat_<float>::zeros(2, 2);
  // sharer refers to the same buffer as target; seeing 5 in it shows that a record of the same 2 x
  // 2 size is read into the existing storage.
  cv::Mat_<float> sharer = target;
  FILE* f = streamOf(b);
  ASSERT_EQ(zeq::io::readMat(target, f), 0);
  std::fclose(f);
  EXPECT_EQ(sharer(1, 1), 5.f);

  // A 3 x 1 destination does not match the 2 x 2 record, so the reader gives it new storage and
  // otherSharer keeps the old zero.
  cv::Mat_<float> other = cv::Mat_<float>::zeros(3, 1);
  cv::Mat_<float> otherSharer = other;
  f = streamOf(b);
  ASSERT_EQ(zeq::io::readMat(other, f), 0);
  std::fclose(f);
  EXPECT_EQ(other.rows, 2);
  EXPECT_EQ(otherSharer(0), 0.f);
}

// Corrupt or cut records must fail cleanly, without allocating what the header claims.
TEST(MatrixRecord, RefusesTruncatedAndAbsurdRecords) {
  // Each case writes a header of rows and cols followed by elementsPresent floats of value 1.
  struct Case {
    const char* name;
    std::int32_t rows, cols;
    int elementsPresent;
  };
  // The last three headers claim 10^10, about 4.6 x 10^18 and 2^29 = 536870912 elements, while
  // only 16 bytes of elements follow; each must be refused.
  const Case cases[] = {
      {"ends inside the elements", 3, 2, 5},
      {"negative rows", -1, 4, 0},
      {"negative cols", 4, -3, 0},
      {"more elements than the file holds", 100000, 100000, 4},
      {"product overflows 32 bits", 0x7fffffff, 0x7fffffff, 4},
      {"above the element cap", 1 << 15, 1 << 14, 4},
  };
  for (const Case& c : cases) {
    // Attaches the case name to any failure inside this iteration.
    SCOPED_TRACE(c.name);
    Bytes b;
    appendInt(b, c.rows);
    appendInt(b, c.cols);
    for (int i = 0; i < c.elementsPresent; ++i) appendFloat(b, 1.f);
    FILE* f = streamOf(b);
    cv::Mat_<float> m;
    EXPECT_EQ(zeq::io::readMat(m, f), -1);
    std::fclose(f);
    // The same checks hold for a record in memory.
    zeq::io::Reader in(b.data(), b.size());
    cv::Mat_<float> fromMemory;
    EXPECT_EQ(zeq::io::readMat(fromMemory, in), -1);
  }
  // Sizes 0, 3 and 7 are all shorter than the 8-byte header; the destination must keep its 1 after
  // a failed read from either source.
  for (std::size_t size : {0u, 3u, 7u}) {
    Bytes b(size, 0);
    FILE* f = streamOf(b);
    cv::Mat_<float> untouched = cv::Mat_<float>::ones(1, 1);
    EXPECT_EQ(zeq::io::readMat(untouched, f), -1);
    EXPECT_EQ(untouched(0), 1.f);
    std::fclose(f);
    zeq::io::Reader in(b.data(), b.size());
    EXPECT_EQ(zeq::io::readMat(untouched, in), -1);
    EXPECT_EQ(untouched(0), 1.f);
  }
}

// Records read from a buffer come out as from a stream and leave the reader
// at the next record; a buffer ends like a file does.
TEST(MatrixRecord, MemoryReaderReadsConsecutiveRecordsLikeAStream) {
  // a's record is 8 + 24 = 32 bytes and b's is 8 + 12 = 20, so the joined buffer holds 52 bytes.
  const cv::Mat_<float> a = (cv::Mat_<float>(3, 2) << 1, 2, 3, 4, 5, 6);
  const cv::Mat_<int> b = (cv::Mat_<int>(1, 3) << -7, 8, 9);
  Bytes bytes = written(a);
  const Bytes second = written(b);
  bytes.insert(bytes.end(), second.begin(), second.end());
  zeq::io::Reader in(bytes.data(), bytes.size());
  EXPECT_EQ(in.remaining(), static_cast<std::int64_t>(bytes.size()));
  cv::Mat_<float> backA;
  cv::Mat_<int> backB;
  ASSERT_EQ(zeq::io::readMat(backA, in), 0);
  // After the first record the reader must sit exactly at b's header, 20 bytes from the end.
  EXPECT_EQ(in.remaining(), static_cast<std::int64_t>(second.size()));
  ASSERT_EQ(zeq::io::readMat(backB, in), 0);
  EXPECT_EQ(written(backA), written(a));
  EXPECT_EQ(written(backB), second);
  EXPECT_EQ(in.remaining(), 0);
  std::int32_t word = 5;
  // At the end of the buffer readInt reports failure, as a stream at end of file would.
  EXPECT_FALSE(in.readInt(word));

  // A read that runs past the end delivers the whole items there are, then nothing.
  zeq::io::Reader cut(bytes.data(), 10);
  std::int32_t words[3] = {0, 0, 0};
  // Three 4-byte items ask for 12 bytes but only 10 exist: two whole items come back, the first
  // being a's row count 3, and nothing is left to read.
  EXPECT_EQ(cut.read(words, 4, 3), 2u);
  EXPECT_EQ(words[0], 3);
  EXPECT_EQ(cut.remaining(), 0);
  // A null buffer with a nonzero size makes the reader invalid, and readMat refuses it.
  zeq::io::Reader none(nullptr, 100);
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(zeq::io::readMat(backA, none), -1);
}

// The defaults write as seven int32 words: warp width and height, bins, cell size, patch size,
// then the two booleans as 1, 28 bytes in all.
TEST(FeatParametersRecord, LayoutDefaultsAndBooleanWidening) {
  zeq::FeatParameters p;
  FILE* f = std::tmpfile();
  ASSERT_EQ(zeq::writeFeatParameters(f, p), 0);
  Bytes expected;
  for (int v : {128, 128, 16, 8, 32, 1, 1}) appendInt(expected, v);
  EXPECT_EQ(contentsOf(f), expected);
  std::fclose(f);

  // Booleans stored as 2 must still read as true; q starts with both false so a read that left
  // them untouched would be caught.
  Bytes twos;
  for (int v : {64, 96, 9, 7, 21, 2, 2}) appendInt(twos, v);
  f = streamOf(twos);
  zeq::FeatParameters q;
  q.signedOrientation = false;
  q.sqrtIntensity = false;
  ASSERT_EQ(zeq::readFeatParameters(f, q), 0);
  std::fclose(f);
  EXPECT_EQ(q.warpSize, cv::Size(64, 96));
  EXPECT_EQ(q.numBins, 9);
  EXPECT_EQ(q.cellSize, 7);
  EXPECT_EQ(q.patchSize, 21);
  EXPECT_TRUE(q.signedOrientation);
  EXPECT_TRUE(q.sqrtIntensity);

  f = std::tmpfile();
  ASSERT_EQ(zeq::writeFeatParameters(f, q), 0);
  Bytes rewritten = contentsOf(f);
  std::fclose(f);
  // Bytes 20 and 24 start the sixth and seventh words; rewriting stores the booleans as 1 rather
  // than the 2 they were read from.
  EXPECT_EQ(rewritten[20], 1);
  EXPECT_EQ(rewritten[24], 1);
}

TEST(FeatParametersRecord, FilesShortOrMissingFailToLoad) {
  const std::string dir = zeq::testing::makeTempDir();
  const std::string path = dir + "/params.bin";
  ASSERT_EQ(zeq::saveFeatParameters(path.c_str(), zeq::FeatParameters()), 0);
  Bytes bytes = zeq::testing::readFileBytes(path);
  // The default record is 7 x 4 = 28 bytes; dropping its last byte leaves the file one byte short
  // of a full record.
  ASSERT_EQ(bytes.size(), 28u);
  bytes.pop_back();
  zeq::testing::writeFileBytes(path, bytes);
  zeq::FeatParameters p;
  EXPECT_EQ(zeq::loadFeatParameters(path.c_str(), p), -1);
  EXPECT_EQ(zeq::loadFeatParameters((dir + "/missing").c_str(), p), -1);
  EXPECT_EQ(zeq::saveFeatParameters((dir + "/no/such/dir/p.bin").c_str(), p), -1);
  EXPECT_EQ(zeq::loadFeatParameters(nullptr, p), -1);
}

TEST(FeatParametersRecord, UsabilityRejectsValuesThatWouldBreakTheDescriptor) {
  EXPECT_TRUE(zeq::featParametersUsable(zeq::FeatParameters()));
  // Starts from the defaults and applies one change, so each case tests a single field against
  // otherwise usable values.
  const auto with = [](auto change) {
    zeq::FeatParameters p;
    change(p);
    return zeq::featParametersUsable(p);
  };
  EXPECT_FALSE(with([](auto& p) { p.numBins = 0; }));
  EXPECT_FALSE(with([](auto& p) { p.numBins = 513; }));
  EXPECT_FALSE(with([](auto& p) { p.cellSize = 0; }));
  // A patch of 4 is set against the default cell size of 8.
  EXPECT_FALSE(with([](auto& p) { p.patchSize = 4; }));
  EXPECT_FALSE(with([](auto& p) { p.warpSize = cv::Size(-128, 128); }));
  EXPECT_FALSE(with([](auto& p) { p.warpSize = cv::Size(100000, 128); }));
}

// A model may only ask for a descriptor and warp the engine can run per frame.
TEST(FeatParametersRecord, ModelParametersAreBoundedToTheRealTimeBudget) {
  struct Case {
    int warpW, warpH, bins, cell, patch;
    bool accepted;
  };
  // Accepted and refused cases sit on either side of each edge: sides of 8 and 256 pass where 7
  // and 257 fail, bins 16 against 17, cell 32 against 33, patch 64 against 65.
  const Case cases[] = {
      {128, 128, 16, 8, 32, true},  {256, 256, 16, 32, 64, true}, {8, 8, 1, 1, 1, true},
      {96, 112, 9, 4, 24, true},    {2048, 2048, 16, 8, 32, false}, {128, 257, 16, 8, 32, false},
      {128, 128, 17, 8, 32, false}, {128, 128, 16, 33, 64, false},  {128, 128, 16, 8, 65, false},
      {128, 128, 0, 8, 32, false},  {7, 128, 16, 8, 32, false},
  };
  for (const Case& c : cases) {
    zeq::FeatParameters p;
    p.warpSize = cv::Size(c.warpW, c.warpH);
    p.numBins = c.bins;
    p.cellSize = c.cell;
    p.patchSize = c.patch;
    // An empty string means the parameters are accepted; otherwise it holds the reason, printed
    // with the case on failure.
    const std::string problem = zeq::featParametersProblem(p);
    EXPECT_EQ(problem.empty(), c.accepted) << c.warpW << "x" << c.warpH << " " << c.bins << " " << c.cell << " "
                                            << c.patch << ": " << problem;
  }
  zeq::FeatParameters big;
  big.warpSize = cv::Size(2048, 2048);
  // The reason given for an oversized warp names its width and height.
  EXPECT_NE(zeq::featParametersProblem(big).find("warp 2048 x 2048"), std::string::npos);
}

}  // namespace
