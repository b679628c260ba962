// TMaybeOwned deletes exactly what it owns; CHandle frees a C handle once
// and never a null one.
#include <gtest/gtest.h>

#include <utility>

#include "platform/win/CHandle.h"
#include "platform/win/Owner.h"

namespace {

struct Counted {
  explicit Counted(int& deleted) : deleted_(deleted) {}
  ~Counted() { ++deleted_; }
  int& deleted_;
};

TEST(MaybeOwned, DeletesOnlyWhatItOwns) {
  int deleted = 0;
  Counted kept(deleted);
  {
    TMaybeOwned<Counted> holder;
    holder.Own(new Counted(deleted));
    EXPECT_TRUE(holder.Owns());
    holder.Refer(&kept);  // the owned one goes
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(holder.Get(), &kept);
    EXPECT_FALSE(holder.Owns());
    holder.Own(std::make_unique<Counted>(deleted));  // the referred one stays
    EXPECT_EQ(deleted, 1);
  }
  EXPECT_EQ(deleted, 2);  // the owned one went with the holder
  TMaybeOwned<Counted> empty;
  empty.Own(nullptr);
  EXPECT_FALSE(empty);
  EXPECT_FALSE(empty.Owns());
  empty.Reset();
  EXPECT_EQ(deleted, 2);
}

int freed = 0;
void FreeInt(int* p) {
  ASSERT_NE(p, nullptr);
  ++freed;
  delete p;
}

TEST(CHandle, FreesOnceAndNeverANullHandle) {
  freed = 0;
  { CHandle<int, FreeInt> none; }
  { CHandle<int, FreeInt> none(nullptr); }
  EXPECT_EQ(freed, 0);
  {
    CHandle<int, FreeInt> one(new int(1));
    CHandle<int, FreeInt> moved(std::move(one));
  }
  EXPECT_EQ(freed, 1);
}

}  // namespace
