// A gzip stream layer (RFC 1952 members over zlib's raw deflate, window
// bits -15) whose input and output go through a caller's callback.
//
// Reading accepts concatenated members, skips the optional header fields,
// checks each member's CRC-32 and length, and passes input that does not
// start with 1F 8B through unchanged. Writing produces one member with the
// header 1F 8B 08 <flag byte> 00 00 00 00 00 00.
//
// Status values: 0 ok, 1 end of stream, -1 input/output error, -3 data error.
#pragma once

#include <cstdint>

class TStream;

// Write false: read up to count bytes into buffer, return how many (0 at the
// end, negative on a read error). Write true: write count bytes, return how
// many were written.
using GZipCallback = int32_t (*)(bool write, void* userData, void* buffer, int32_t count);

// The standard callback: userData is a TStream*; 0 when it is none.
int32_t GZipStreamCallback(bool write, void* userData, void* buffer, int32_t count);

struct TGZipStream;

// Mode letters: "r" read, "w" write (the last wins), "0".."9" level, "f"
// filtered, "h" Huffman only; others are ignored. Returns none when userData
// or mode is missing, neither "r" nor "w" occurs, or zlib fails to start.
TGZipStream* gzopenCallBack(void* userData, GZipCallback callback, const char* mode, uint8_t flagByte);
// Uncompressed bytes placed in buffer (at most count); 0 at the end; -1
// after a data or input/output error; -2 when stream is none or not for reading.
int32_t gzreadCallBack(void* userData, GZipCallback callback, TGZipStream* stream, int32_t count, void* buffer);
// Bytes consumed (count unless an error stopped it; -1 when the stream had
// already failed); -2 when stream is none or not for writing.
int32_t gzwriteCallBack(void* userData, GZipCallback callback, TGZipStream* stream, int32_t count, const void* buffer);
// Finishes (mode 'w': flush and trailer) and frees the stream. 0 on
// success, the stream's earlier negative status, or zlib's release result;
// -2 when stream is none.
int32_t gzCloseCallBack(void* userData, GZipCallback callback, TGZipStream* stream);

// Compresses source, from its position to its end, into dest (emptied
// first, so it holds the member and nothing else)
// as one gzip member at the level given by levelChar ('0'..'9'; other
// characters give zlib's default). Raises "GZipCompressStream - Cannot open
// gzip", "GZipCompressStream - gzwriteCallBack" or "GZipCompressStream -
// gzCloseCallBack".
void GZipCompressStream(TStream& source, TStream& dest, char levelChar);
