#include <gtest/gtest.h>

#include <vector>

#include <platform/ntdef.h>

#include "driver/d2list.h"

namespace {

struct Item {
    int id;
    d2list_entry link;
};

// The ids from first to last, checking every back pointer on the way and the ends of the list.
std::vector<int> Walk(const d2list& list) {
    std::vector<int> ids;
    const d2list_entry* prev = nullptr;
    for (const d2list_entry* e = list.first; e != nullptr; e = e->next) {
        EXPECT_EQ(e->prev, prev);
        // Steps back from the embedded link to the Item around it, so this works only for lists
        // whose entries are all Item links.
        ids.push_back(CONTAINING_RECORD(e, Item, link)->id);
        prev = e;
    }
    // For an empty list prev is still null here, so last must be null as well.
    EXPECT_EQ(list.last, prev);
    return ids;
}

class D2list : public ::testing::Test {
protected:
    void SetUp() override {
        d2list_init(&list);
        for (int i = 0; i < 4; ++i) items[i].id = i;
    }
    // Takes at most 4, the size of items. It appends to whatever the list holds, so an item
    // already linked must not be added again; the case loop below resets the list first for that
    // reason.
    void Fill(int n) {
        for (int i = 0; i < n; ++i) d2list_append(&list, &items[i].link);
    }
    d2list list;
    Item items[4];
};

TEST_F(D2list, AppendToEmptyMakesFirstAndLast) {
    EXPECT_TRUE(d2list_empty(&list));
    EXPECT_EQ(d2list_first(&list), nullptr);
    d2list_append(&list, &items[0].link);  // [list] -> 0
    EXPECT_FALSE(d2list_empty(&list));
    EXPECT_EQ(list.first, &items[0].link);
    EXPECT_EQ(list.last, &items[0].link);
    EXPECT_EQ(items[0].link.next, nullptr);
    EXPECT_EQ(items[0].link.prev, nullptr);
    d2list_append(&list, &items[1].link);  // [list] -> 0 -> 1
    EXPECT_EQ(Walk(list), (std::vector<int>{0, 1}));
}

TEST_F(D2list, RemoveHeadKeepsTheRemovedPointers) {
    Fill(2);                    // [list] -> 0 -> 1
    d2list_remove_head(&list);  // [list] -> 1
    EXPECT_EQ(Walk(list), (std::vector<int>{1}));
    EXPECT_EQ(items[0].link.next, &items[1].link);  // left as it was
    d2list_remove_head(&list);                      // [list]
    EXPECT_TRUE(d2list_empty(&list));
    EXPECT_EQ(list.last, nullptr);
}

TEST_F(D2list, UnlinkEveryPosition) {
    struct Case {
        const char* name;
        int count;
        int unlink;
        std::vector<int> after;
    };
    const Case cases[] = {
        {"only", 1, 0, {}},
        {"first", 3, 0, {1, 2}},
        {"middle", 3, 1, {0, 2}},
        {"last", 3, 2, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d2list_init(&list);
        Fill(c.count);
        // Copied before the unlink, as the entry's own next and prev must come through it
        // unchanged.
        d2list_entry saved = items[c.unlink].link;
        d2list_unlink(&list, &items[c.unlink].link);
        EXPECT_EQ(Walk(list), c.after);
        EXPECT_EQ(items[c.unlink].link.next, saved.next);
        EXPECT_EQ(items[c.unlink].link.prev, saved.prev);
    }
}

TEST_F(D2list, MoveAllTakesTheWholeChain) {
    d2list dst;
    d2list_init(&dst);
    d2list_move_all(&dst, &list);  // empty source: empty destination
    EXPECT_TRUE(d2list_empty(&dst));
    EXPECT_EQ(dst.last, nullptr);

    Fill(3);  // [list] -> 0 -> 1 -> 2
    d2list_move_all(&dst, &list);
    // The source is reset by the caller after the move; the test takes no view of what the move
    // itself leaves in it.
    d2list_init(&list);  // [dst] -> 0 -> 1 -> 2, [list]
    EXPECT_EQ(Walk(dst), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(d2list_empty(&list));
}

}  // namespace
