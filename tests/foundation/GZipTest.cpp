/*
 * Checks gzip writing and reading through callbacks, and the compression of one stream into
 * another. Compressed data is mostly made by Gzip and read back by ReadAll, which pulls it through
 * ChunkedCallback in small pieces, so that every part of a member may be cut anywhere between two
 * reads. Damaged, truncated, joined and plain inputs go the same way and differ only in the last
 * read result. The tests with python3 exchange files in a temporary folder, so that writer and
 * reader are also measured against another implementation and not just against each other.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "foundation/GZip.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Streams.h"

namespace {

// Reads from a string in pieces of at most `step` bytes, as a network peer would.
struct TChunkedInput {
  std::string data;
  size_t pos = 0;
  int32_t step = 7;
};

// Gives the number of bytes delivered, which may be less than asked for; 0 means the end of the
// input. Writing is refused, as this source is for reading only.
int32_t ChunkedCallback(bool write, void* userData, void* buffer, int32_t count) {
  auto* in = static_cast<TChunkedInput*>(userData);
  if (write) return 0;
  // The smallest of what is asked for, the step and the rest is taken. At the end the rest is 0,
  // so pos never passes the size.
  size_t n = std::min({size_t(count), size_t(in->step), in->data.size() - in->pos});
  std::memcpy(buffer, in->data.data() + in->pos, n);
  in->pos += n;
  return int32_t(n);
}

// Everything gzreadCallBack gives, in reads of `piece` bytes; the last result in `last`.
std::string ReadAll(TChunkedInput& in, int32_t piece, int32_t& last) {
  TGZipStream* gz = gzopenCallBack(&in, ChunkedCallback, "r", 0);
  EXPECT_NE(gz, nullptr);
  std::string out;
  std::string buf(size_t(piece), '\0');
  while ((last = gzreadCallBack(&in, ChunkedCallback, gz, piece, buf.data())) > 0) out.append(buf.data(), size_t(last));
  // One more read after the loop has ended must repeat the outcome, 0 at the end or -1 after an
  // error, and not start anew. Closing then reports an error exactly when reading did.
  int32_t again = gzreadCallBack(&in, ChunkedCallback, gz, piece, buf.data());
  EXPECT_EQ(again, last < 0 ? -1 : 0);  // errors and the end both stick
  int32_t closed = gzCloseCallBack(&in, ChunkedCallback, gz);
  EXPECT_EQ(closed < 0, last < 0);
  return out;
}

std::string Gunzip(const std::string& data, int32_t piece = 4096, int32_t step = 16384) {
  TChunkedInput in{data, 0, step};
  int32_t last;
  std::string out = ReadAll(in, piece, last);
  EXPECT_EQ(last, 0);
  return out;
}

// Returns only how reading ended: 0 for a proper end, negative for an error. What was decompressed
// before the error is dropped.
int32_t GunzipResult(const std::string& data) {
  TChunkedInput in{data, 0, 16384};
  int32_t last;
  ReadAll(in, 1000, last);
  return last;
}

std::string Gzip(const std::string& data, char level = '6') {
  TMemoryStream src(data), dst;
  GZipCompressStream(src, dst, level);
  return dst.Bytes();
}

// The fixed seed makes the data the same in each run. Repeated words give the compressor something
// to find, and the random bytes between them bring in values outside text. The last piece may
// overshoot, so the string is cut to n.
std::string Payload(size_t n) {
  std::mt19937 rng(42);
  std::string s;
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "<x/>"};
  while (s.size() < n) {
    s += words[rng() % 5];
    if (rng() % 7 == 0) s += char(rng() & 0xFF);
  }
  s.resize(n);
  return s;
}

// A temporary folder with python3 at hand for cross-checks.
class GZipPython : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::string(TAVRIK_BINARY_DIR) + "/gzip_test_XXXXXX";
    // mkdtemp replaces the six X in the string itself, so the final name is known only after the
    // call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Put(const std::string& name, const std::string& bytes) const {
    // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // before python3 is started.
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string Get(const std::string& name) const {
    std::ifstream f(Path(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // Runs a python3 program with the folder as its current directory.
  void Python(const std::string& program) const {
    // The imports are put in front here, so the programs need none of their own. An exception in
    // Python ends it with a code other than 0, which fails the test and shows the program.
    Put("run.py", "import gzip, zlib\n" + program + "\n");
    std::string cmd = "cd '" + dir_ + "' && python3 run.py";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << program;
  }

  std::string dir_;
};

}  // namespace

TEST(GZip, EmptySourceIsTwentyBytes) {
  std::string z = Gzip("");
  // Ten bytes of header, two of empty deflate data (03 00) and eight of trailer, where checksum
  // and length are both 0. The time field in the header is zero too, so equal input gives equal
  // bytes.
  EXPECT_EQ(z, std::string("\x1F\x8B\x08\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0\0\0", 20));
  EXPECT_EQ(Gunzip(z), "");
}

TEST(GZip, RoundTripAcrossBufferSizes) {
  std::string data = Payload(100000);
  std::string z = Gzip(data);
  EXPECT_EQ(z.substr(0, 10), std::string("\x1F\x8B\x08\0\0\0\0\0\0\0", 10));
  EXPECT_LT(z.size(), data.size());
  EXPECT_EQ(Gunzip(z), data);
  EXPECT_EQ(Gunzip(z, 1, 7), data);  // one byte out, seven in, at a time
  EXPECT_EQ(Gunzip(z, 50000, 3), data);
}

TEST(GZip, PassThroughAndEmptyInput) {
  // Input that does not begin with the gzip mark is handed on unchanged. A lone 1F is only the
  // first half of the mark, and it has to come out again once the input ends.
  EXPECT_EQ(Gunzip("plain text, not gzip", 5, 3), "plain text, not gzip");
  EXPECT_EQ(Gunzip("x"), "x");
  EXPECT_EQ(Gunzip(std::string("\x1F", 1)), std::string("\x1F", 1));
  TChunkedInput in{"", 0, 10};
  TGZipStream* gz = gzopenCallBack(&in, ChunkedCallback, "r", 0);
  char b[4];
  // No input at all is an ordinary end and not a truncated header, which would give -1.
  EXPECT_EQ(gzreadCallBack(&in, ChunkedCallback, gz, 4, b), 0);
  EXPECT_EQ(gzCloseCallBack(&in, ChunkedCallback, gz), 0);
}

TEST(GZip, CorruptAndTruncatedMembersFail) {
  std::string z = Gzip(Payload(5000));
  std::string badCrc = z, badLength = z, badMethod = z, badFlags = z;
  // The trailer is the last eight bytes: the checksum begins at size - 8, and the very last byte
  // is the highest of the length. One flipped bit in either must be noticed although the data
  // itself unpacks.
  badCrc[z.size() - 8] ^= 1;
  badLength[z.size() - 1] ^= 1;
  badMethod[2] = 7;
  // The bit 20 hex is reserved in the gzip format, so a reader cannot know what would follow the
  // header and has to refuse it.
  badFlags[3] = char(0x20);
  struct {
    const char* what;
    std::string data;
  } cases[] = {
      {"crc", badCrc},
      {"length", badLength},
      {"method", badMethod},
      {"reserved flag", badFlags},
      {"truncated data", z.substr(0, z.size() / 2)},
      {"truncated trailer", z.substr(0, z.size() - 3)},
      {"truncated header", z.substr(0, 6)},
      {"corrupt data", z.substr(0, 10) + std::string(200, '\xFF') + z.substr(210)},
  };
  for (auto& c : cases) EXPECT_EQ(GunzipResult(c.data), -1) << c.what;
}

TEST(GZip, OptionalHeaderFieldsAreSkipped) {
  std::string z = Gzip("payload");
  std::string extra(300, 'e');
  // The flags 1E announce all four optional parts: extra field, name, comment and header checksum
  // (4 + 8 + 16 + 2 = 30). The extra field's length is 2C 01, low byte first, which is 300. The
  // counts 9 and 10 include the closing zero of name and comment. The letters "hc" fill the place
  // of the header checksum, and the reader accepts them as they are.
  std::string header = std::string("\x1F\x8B\x08\x1E\0\0\0\0\0\0", 10) + "\x2C\x01" + extra +
                       std::string("name.txt\0", 9) + std::string("a comment\0", 10) + "hc";
  EXPECT_EQ(Gunzip(header + z.substr(10)), "payload");
  EXPECT_EQ(GunzipResult(header.substr(0, 200)), -1);  // ends inside the extra field
}

TEST(GZip, ConcatenatedMembersAndTrailingBytes) {
  std::string a = Payload(20000), b = "second member";
  EXPECT_EQ(Gunzip(Gzip(a) + Gzip(b) + Gzip("")), a + b);
  // After a complete member, bytes without the gzip mark are ignored. They are not handed on, as
  // they would be at the start of the input.
  EXPECT_EQ(Gunzip(Gzip(b) + "junk after"), b);
}

TEST(GZip, CallbackAndArgumentErrors) {
  TMemoryStream m;
  EXPECT_EQ(gzopenCallBack(nullptr, GZipStreamCallback, "w", 0), nullptr);
  EXPECT_EQ(gzopenCallBack(&m, GZipStreamCallback, nullptr, 0), nullptr);
  // A mode must name a direction; a level and a strategy alone are not enough.
  EXPECT_EQ(gzopenCallBack(&m, GZipStreamCallback, "9 f", 0), nullptr);
  char b[1] = {0};
  // -2 tells of wrong use, a null stream or the wrong direction, while -1 tells of bad data or a
  // failing callback.
  EXPECT_EQ(gzreadCallBack(&m, GZipStreamCallback, nullptr, 1, b), -2);
  EXPECT_EQ(gzwriteCallBack(&m, GZipStreamCallback, nullptr, 1, b), -2);
  EXPECT_EQ(gzCloseCallBack(&m, GZipStreamCallback, nullptr), -2);
  TGZipStream* w = gzopenCallBack(&m, GZipStreamCallback, "rw", 0);  // the last wins
  EXPECT_EQ(gzreadCallBack(&m, GZipStreamCallback, w, 1, b), -2);
  EXPECT_EQ(gzCloseCallBack(&m, GZipStreamCallback, w), 0);
  EXPECT_EQ(GZipStreamCallback(true, nullptr, b, 1), 0);

  // A sink that refuses to write: the failure is reported at the latest on close.
  auto refuse = [](bool, void*, void*, int32_t) -> int32_t { return 0; };
  // Only its address is used, because opening needs a pointer that is not null; the callback never
  // looks at it.
  int token;
  TGZipStream* gz = gzopenCallBack(&token, refuse, "w", 0);
  ASSERT_NE(gz, nullptr);
  EXPECT_EQ(gzwriteCallBack(&token, refuse, gz, 1, b), -1);
  EXPECT_EQ(gzCloseCallBack(&token, refuse, gz), -1);
}

TEST(GZip, CompressStreamStartsAtTheSourcePosition) {
  TMemoryStream src("skip:keep"), dst;
  // Position 5 is just behind "skip:", so only the rest is compressed.
  src.SetPosition(5);
  GZipCompressStream(src, dst, '9');
  EXPECT_EQ(Gunzip(dst.Bytes()), "keep");
}

// A reused destination that held more holds the member only: no stale bytes
// trail after it (a reader of concatenated members would take them for one).
TEST(GZip, CompressStreamReplacesALongerDestination) {
  std::string data = Payload(5000);
  TMemoryStream src(data), dst(std::string(100000, 'x'));
  // The position is set into the old content on purpose: the member has to begin at 0 and not at
  // 300, and the position must end up behind its last byte.
  dst.SetPosition(300);
  GZipCompressStream(src, dst, '6');
  EXPECT_EQ(dst.Bytes(), Gzip(data));
  EXPECT_EQ(dst.Position(), dst.Size());
  EXPECT_EQ(Gunzip(dst.Bytes()), data);
}

TEST_F(GZipPython, OurMembersDecompressInPython) {
  std::string data = Payload(70000);
  Put("ours.gz", Gzip(data, '9'));
  Python("open('out.bin','wb').write(gzip.decompress(open('ours.gz','rb').read()))");
  EXPECT_EQ(Get("out.bin"), data);
}

TEST_F(GZipPython, PythonMembersDecompressHere) {
  std::string a = Payload(40000);
  Put("a.bin", a);
  // The second file holds two members, the first 100 bytes and the rest at another level, and must
  // read as one text. The third carries a file name in its header, which the reader has to skip.
  Python(
      "d = open('a.bin','rb').read()\n"
      "open('one.gz','wb').write(gzip.compress(d))\n"
      "open('two.gz','wb').write(gzip.compress(d[:100], mtime=0) + gzip.compress(d[100:], 1))\n"
      "f = open('named.gz','wb')\n"
      "g = gzip.GzipFile(filename='some name.txt', mode='wb', fileobj=f, mtime=0)\n"
      "g.write(d); g.close(); f.close()");
  EXPECT_EQ(Gunzip(Get("one.gz")), a);
  EXPECT_EQ(Gunzip(Get("two.gz"), 333, 1000), a);
  std::string named = Get("named.gz");
  EXPECT_EQ(named[3], '\x08');  // FNAME set
  EXPECT_EQ(Gunzip(named), a);
}

// The deflate data equals zlib's raw deflate at the level and strategy the mode names.
TEST_F(GZipPython, ModeChoosesLevelAndStrategy) {
  std::string data = Payload(30000);
  Put("data.bin", data);
  // The window value -15 makes Python's zlib write bare deflate data without header or trailer,
  // which is the part compared below. -1 is the default level, expected when the mode names none.
  Python(
      "d = open('data.bin','rb').read()\n"
      "def raw(level, strategy=zlib.Z_DEFAULT_STRATEGY):\n"
      "    c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)\n"
      "    return c.compress(d) + c.flush()\n"
      "open('w9.raw','wb').write(raw(9))\n"
      "open('w.raw','wb').write(raw(-1))\n"
      "open('w1.raw','wb').write(raw(1))\n"
      "open('wf.raw','wb').write(raw(-1, zlib.Z_FILTERED))\n"
      "open('wh.raw','wb').write(raw(-1, zlib.Z_HUFFMAN_ONLY))");
  struct {
    const char* mode;
    // A space in the mode is passed over, and of several digits the last one counts, so "w5 9"
    // compresses at level 9.
    const char* file;
  } cases[] = {{"w9", "w9.raw"}, {"w", "w.raw"},   {"w 1", "w1.raw"},
               {"wf", "wf.raw"}, {"wh", "wh.raw"}, {"w5 9", "w9.raw"}};
  for (auto c : cases) {
    TMemoryStream out;
    TGZipStream* gz = gzopenCallBack(&out, GZipStreamCallback, c.mode, 0);
    ASSERT_NE(gz, nullptr);
    EXPECT_EQ(gzwriteCallBack(&out, GZipStreamCallback, gz, int32_t(data.size()), data.data()), int32_t(data.size()));
    EXPECT_EQ(gzCloseCallBack(&out, GZipStreamCallback, gz), 0);
    const std::string& z = out.Bytes();
    // Cuts off 10 bytes of header and 8 of trailer, 18 in all. Comparing bytes works only while
    // both sides deflate in the same way; another compression library could give different but
    // valid data.
    EXPECT_EQ(z.substr(10, z.size() - 18), Get(c.file)) << c.mode;
  }
  // If levels 9 and 1 gave the same bytes for this payload, the comparisons above could not tell
  // whether the level was taken from the mode.
  EXPECT_NE(Get("w9.raw"), Get("w1.raw"));
}
