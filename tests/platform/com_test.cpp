/*
 * Checks interface lookup and reference counting on an object with two interfaces, measuring live
 * objects against a starting count so that others already alive do not matter.
 */
#include "platform/win/com.hpp"

#include <gtest/gtest.h>

namespace kv::win {
namespace {

class IFoo : public IUnknown {
 public:
  static constexpr IID iid = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  virtual int foo() = 0;
};
class IBar : public IUnknown {
 public:
  static constexpr IID iid = {0x44444444, 0x5555, 0x6666, {1, 2, 3, 4, 5, 6, 7, 8}};
  virtual int bar() = 0;
};
// FooBar does not implement this interface, so asking for it must fail and leave the pointer
// empty.
class IBaz : public IUnknown {
 public:
  static constexpr IID iid = {0x77777777, 0x8888, 0x9999, {1, 2, 3, 4, 5, 6, 7, 8}};
};

class FooBar final : public ComObject<IFoo, IBar> {
 public:
  int foo() override { return 1; }
  int bar() override { return 2; }
};

TEST(Com, QueryInterfaceCountsReferencesAndTheLastReleaseFreesTheObject) {
  const int64_t before = winsim::live_com_objects();
  {
    // attach takes over the reference the new object starts with, without adding another.
    auto foo = ComPtr<IFoo>::attach(new FooBar);
    EXPECT_EQ(winsim::live_com_objects(), before + 1);
    ComPtr<IBar> bar;
    ASSERT_EQ(foo.as(&bar), S_OK);
    EXPECT_EQ(bar->bar(), 2);
    ComPtr<IBaz> baz;
    EXPECT_EQ(foo.as(&baz), E_NOINTERFACE);
    EXPECT_FALSE(baz);
    ComPtr<IUnknown> unk;
    ASSERT_EQ(bar.as(&unk), S_OK);
    ComPtr<IFoo> again;
    ASSERT_EQ(unk.as(&again), S_OK);
    EXPECT_EQ(again.get(), foo.get());
    // bar, unk and again still hold references, so the object survives until the block ends.
    foo.reset();
    EXPECT_EQ(winsim::live_com_objects(), before + 1);
  }
  EXPECT_EQ(winsim::live_com_objects(), before);
}

TEST(Com, QueryInterfaceRefusesANullOutParameter) {
  auto foo = ComPtr<IFoo>::attach(new FooBar);
  EXPECT_EQ(foo->QueryInterface(IBar::iid, nullptr), E_POINTER);
}

}  // namespace
}  // namespace kv::win
