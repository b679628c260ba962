/*
 * Checks a reference-counted byte buffer that keeps two separate lengths: the capacity, which is
 * the allocated block and the limit for direct access, and the size, which is how much of it
 * counts as content. Direct reads and writes raise outside the capacity, whereas appending,
 * writing from another buffer and setting text enlarge the block. Text, wide text and streams all
 * work on the same bytes, so what one method stores another can read back in a different form.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/Buffer.h"
#include "platform/win/Streams.h"

namespace {

// The capacity has to be set first, because SetData raises when the bytes do not fit instead of
// growing the block.
IBufferPtr BufferOf(std::initializer_list<uint8_t> bytes) {
  IBufferPtr b = NewBuffer();
  b->SetCapacity(int32_t(bytes.size()));
  b->SetData(std::data(bytes), int32_t(bytes.size()));
  return b;
}

// Takes the length explicitly so that zero bytes are kept. It reads the raw block with no range
// check, so n must not exceed the capacity.
std::string Bytes(IBuffer& b, int32_t n) { return std::string(static_cast<const char*>(b.GetData()), size_t(n)); }

}  // namespace

// The low byte comes first: 0x1234 stored at 0 puts 0x34 at 0 and 0x12 at 1. Long integers are
// signed, so a last byte of 0x80 gives INT32_MIN, but words are unsigned: the bytes of -1 read as
// 0xFFFF.
TEST(Buffer, LittleEndianAccess) {
  IBufferPtr b = NewBuffer();
  b->SetCapacity(8);
  b->SetLongInt(0, 1);
  EXPECT_EQ(Bytes(*b, 4), std::string("\x01\0\0\0", 4));
  b->SetLongInt(4, -1);
  EXPECT_EQ(b->GetLongInt(4), -1);
  EXPECT_EQ(b->GetWord(4), 0xFFFF);
  b->SetWord(0, 0x1234);
  EXPECT_EQ(b->GetByte(0), 0x34);
  EXPECT_EQ(b->GetByte(1), 0x12);
  EXPECT_EQ(b->GetWord(0), 4660);
  EXPECT_EQ(BufferOf({0x78, 0x56, 0x34, 0x12})->GetLongInt(0), 0x12345678);
  EXPECT_EQ(BufferOf({0x00, 0x00, 0x00, 0x80})->GetLongInt(0), INT32_MIN);
}

// An access needs its start at 0 or later and its end within the capacity. With 4 bytes, a word at
// 3 would cover bytes 3 and 4 and raises, while a word at 2 fits. With no block at all even byte 0
// raises.
TEST(Buffer, AccessesOutsideTheBlockRaise) {
  IBufferPtr b = NewBuffer();
  EXPECT_EQ(b->GetData(), nullptr);
  EXPECT_THROW(b->GetByte(0), EBufferError);
  b->SetCapacity(4);
  struct Case {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"GetByte 4", [&] { b->GetByte(4); }},
      {"GetByte -1", [&] { b->GetByte(-1); }},
      {"GetWord 3", [&] { b->GetWord(3); }},
      {"GetLongInt 1", [&] { b->GetLongInt(1); }},
      {"SetByte 4", [&] { b->SetByte(4, 0); }},
      {"SetWord 3", [&] { b->SetWord(3, 0); }},
      {"SetLongInt 2", [&] { b->SetLongInt(2, 0); }},
      {"Fill 5", [&] { b->Fill(5, 0); }},
      {"SetData 5",
       [&] {
         char x[5] = {};
         b->SetData(x, 5);
       }},
      {"CopyTo 5",
       [&] {
         char x[5];
         b->CopyTo(x, 5);
       }},
      {"GetString 5", [&] { b->GetString(5, 0); }},
      {"SetCapacity -1", [&] { b->SetCapacity(-1); }},
      {"ReadFromStream 5",
       [&] {
         TMemoryStream m("12345");
         b->ReadFromStream(m, 5);
       }},
      {"WriteToStream 5",
       [&] {
         TMemoryStream m;
         b->WriteToStream(m, 5);
       }},
      {"CopyBuffer source",
       [&] {
         // The arguments are source, source position, destination position and count. Bytes 1 and
         // 2 are asked of a source that holds only 0 and 1, so the source's limit is checked as
         // well as the destination's.
         b->CopyBuffer(*BufferOf({1, 2}), 1, 0, 2);
       }},
      {"CopyBuffer dest -1",
       [&] {
         b->CopyBuffer(*BufferOf({1, 2}), 0, -1, 1);
       }},
      {"GetAsString size > capacity",
       [&] {
         b->SetSize(9);
         b->GetAsString();
       }},
  };
  // The cases share one buffer and run in order, so a call that fails must leave the capacity at
  // 4, or the cases after it would meet other limits.
  for (auto& c : cases) EXPECT_THROW(c.call(), EBufferError) << c.what;
  b->SetSize(0);
  // The limits themselves are fine.
  b->SetLongInt(0, 7);
  b->SetByte(3, 9);
  EXPECT_EQ(b->GetWord(2), 0x0900);
  try {
    b->GetWord(3);
  } catch (const EBufferError& e) {
    EXPECT_EQ(e.Message(), u"TBuffer.GetWord - Range out of bounds: position 3, count 2, capacity 4");
  }
}

// The block grows to just what is needed, with no spare room: 3 bytes, then 6.
TEST(Buffer, CopyGrowthIsExact) {
  IBufferPtr b = NewBuffer();
  IBufferPtr three = BufferOf({1, 2, 3});
  b->AppendBuffer(*three);
  EXPECT_EQ(b->GetSize(), 3);
  EXPECT_EQ(b->GetCapacity(), 3);
  b->AppendBuffer(*three);
  EXPECT_EQ(b->GetSize(), 6);
  EXPECT_EQ(b->GetCapacity(), 6);
  EXPECT_EQ(Bytes(*b, 6), std::string("\1\2\3\1\2\3"));

  IBufferPtr five = BufferOf({1, 2, 3, 4, 5});
  // Assigning a shorter buffer overwrites only the front: two bytes change, and the size stays 5.
  five->AssignBuffer(*BufferOf({9, 8}));
  EXPECT_EQ(five->GetSize(), 5);
  EXPECT_EQ(Bytes(*five, 5), std::string("\x09\x08\3\4\5"));

  five->WriteBuffer(*three, 4, 3);  // end 7 past the capacity
  EXPECT_EQ(five->GetCapacity(), 7);
  EXPECT_EQ(five->GetSize(), 7);
  // Six bytes move from position 0 to 1 over themselves: 9 8 3 4 1 2 3 becomes 9 9 8 3 4 1 2. A
  // plain forward copy would spread the first 9 over the whole block.
  five->CopyBuffer(*five, 0, 1, 6);  // overlapping copy within itself
  EXPECT_EQ(Bytes(*five, 7), std::string("\x09\x09\x08\3\4\1\2"));
  // Growing from 6 to 12 bytes may move the block, so a source pointer taken before the growth
  // would no longer be valid.
  b->AppendBuffer(*b);  // doubling itself, across a reallocation
  EXPECT_EQ(Bytes(*b, 12), std::string("\1\2\3\1\2\3\1\2\3\1\2\3"));
}

TEST(Buffer, NewCapacityIsZeroFilled) {
  IBufferPtr b = NewBuffer();
  b->SetCapacity(2);
  // A count of 0 means the whole capacity, here 2 bytes; the four bytes added next must then read
  // as zero.
  b->Fill(0, 0xAA);
  b->SetCapacity(6);
  EXPECT_EQ(Bytes(*b, 6), std::string("\xAA\xAA\0\0\0\0", 6));
  b->SetSize(1);
  b->Fill(0, 0);  // whole capacity, whatever the size
  EXPECT_EQ(Bytes(*b, 6), std::string(6, '\0'));
  b->SetCapacity(0);
  EXPECT_EQ(b->GetData(), nullptr);
}

// Text is stored with a closing zero, so "abcdef" takes 7 bytes. The shorter "abc" then overwrites
// only the first four, leaving "ef" and its zero at 4 to 6. GetString takes a position and a
// count, and a count of 0 reads up to the next zero.
TEST(Buffer, Text) {
  IBufferPtr b = NewBuffer();
  b->SetAsString("abcdef");
  b->SetAsString("abc");
  EXPECT_EQ(b->GetAsString(), "abc");
  EXPECT_EQ(b->GetString(0, 0), "abc");
  EXPECT_EQ(b->GetString(1, 1), "b");
  EXPECT_EQ(b->GetString(4, 0), "ef");
  EXPECT_EQ(b->GetString(7, 0), "");  // at the capacity's end
  EXPECT_EQ(b->GetCapacity(), 7);     // never shrinks

  // With true the UTF-16 units are stored as they are, 4 bytes and a two-byte zero that the size
  // leaves out. With false they are converted to single bytes: the euro sign becomes 0x80, and a
  // letter without a place in the code page becomes "?".
  b->SetAsWideString(u"ab", true);
  EXPECT_EQ(b->GetSize(), 4);
  EXPECT_EQ(Bytes(*b, 6), std::string("a\0b\0\0\0", 6));
  EXPECT_EQ(b->GetAsWideString(), u"ab");
  b->SetAsWideString(u"\u20ac\u0416", false);
  EXPECT_EQ(b->GetAsString(), "\x80?");
  b->SetAsString("abcde");
  // Five bytes hold two whole UTF-16 units; the odd last byte is left out.
  EXPECT_EQ(b->GetAsWideString().size(), 2u);
  IBufferPtr empty = NewBuffer();
  EXPECT_EQ(empty->GetAsWideString(), u"");
  EXPECT_EQ(empty->GetAsString(), "");
}

TEST(Buffer, Streams) {
  IBufferPtr b = NewBuffer();
  b->SetCapacity(10);
  TMemoryStream in("hello");
  // Asking for more than the stream holds is no error: the size becomes the 5 bytes that were
  // read, not the 10 requested.
  b->ReadFromStream(in, 10);
  EXPECT_EQ(b->GetSize(), 5);
  EXPECT_EQ(b->GetAsString(), "hello");
  TMemoryStream out;
  EXPECT_EQ(b->WriteToStream(out, 4), 4);
  EXPECT_EQ(out.Bytes(), "hell");
  char copy[3];
  b->CopyTo(copy, 3);
  EXPECT_EQ(std::string(copy, 3), "hel");
}

TEST(Buffer, ReferenceCounting) {
  IBufferPtr a = NewBuffer();
  IBuffer* raw = a.get();
  {
    IBufferPtr b = a;
    // The count is 3 here: the two handles and this call. Each AddRef is paired with a Release
    // because the raw pointer owns nothing, and an unpaired one would leak the buffer or free it
    // under its handles.
    EXPECT_EQ(raw->AddRef(), 3);
    EXPECT_EQ(raw->Release(), 2);
  }
  EXPECT_EQ(raw->AddRef(), 2);
  EXPECT_EQ(raw->Release(), 1);
  IBufferPtr moved = std::move(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(moved.get(), raw);
  moved = nullptr;  // last reference: freed (checked under the sanitizers)
  EXPECT_FALSE(moved);
}
