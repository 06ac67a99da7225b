#pragma once
// One side of one order book: its orders in row order, each reduced to what
// ordering needs, in a tree whose nodes count their subtrees, so that
// entering an order, removing one and finding an order's row all take
// logarithmic time. Rows are not stored; they are counted when asked for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorn/export.h"

namespace zbv {
namespace lunor {

// What ordering needs of an order on one side.
struct OrderKey {
    double price = 0;
    int64_t time = 0;
    int64_t size = 0;
    bool has_price = false; // an order without a price ranks first
    std::string maker;      // only kept when some order sorts by it
};

// What a sort column compares (a column of any other field is skipped).
enum KeyField { KEY_PRICE, KEY_TIME, KEY_SIZE, KEY_MAKER };

// A sort column on the key: field, ascending.
struct KeyColumn {
    KeyField field;
    bool ascending;
};
typedef std::vector<KeyColumn> KeyOrder;

// Whether a new order goes above an entry: the first column that differs
// decides; a new order without a price goes above priced ones and a priced
// one below unpriced ones; ties go above.
VORN_EXPORT bool comes_before(const OrderKey& new_order, const OrderKey& entry,
                              const KeyOrder& order);

class VORN_EXPORT Level2Book {
public:
    static constexpr unsigned NO_ROW = 0xFFFFFFFFu;

    // held_bytes: the owner's count of the bytes all its books hold; this
    // book adds what it takes and takes it off again when its orders go.
    explicit Level2Book(size_t& held_bytes);
    ~Level2Book();

    size_t size() const { return m_index.size(); }
    // The old row of id, or NO_ROW when it was not in the book.
    unsigned remove(const std::string& id);
    // Enters an order absent from the book at the first row whose entry it
    // comes before (the book's size when none); its row.
    unsigned insert(const std::string& id, OrderKey key, const KeyOrder& order);
    // Empties the book and gives back its memory.
    void clear();
    // The identifiers, row 0 first.
    std::vector<std::string> ids() const;

    // The bytes an order with this identifier and key takes in a book.
    static size_t bytes_for(const std::string& id, const OrderKey& key);

private:
    struct Node {
        Node* left = nullptr;
        Node* right = nullptr;
        Node* parent = nullptr;
        uint32_t count = 1;    // nodes in this subtree
        uint32_t priority = 0; // a parent's priority is at least its children's
        const std::string* id = nullptr;
        OrderKey key;
    };
    typedef std::unordered_map<std::string, Node> Index; // nodes keep their address

    Level2Book(const Level2Book&) = delete;
    Level2Book& operator=(const Level2Book&) = delete;

    static uint32_t count_of(const Node* n) { return n ? n->count : 0; }
    unsigned row_of(const Node* n) const;
    const Node* at_row(unsigned row) const;
    unsigned find_row(const OrderKey& key, const KeyOrder& order) const;
    unsigned halve_rows(const OrderKey& key, const KeyOrder& order) const;
    void link_at_row(Node* n, unsigned row);
    void unlink(Node* n);
    void rotate_up(Node* n);
    void replace_child(Node* parent, Node* old_child, Node* new_child);
    uint32_t next_priority();

    Index m_index;
    // The last removed order's storage, for the next one entered: a change
    // of an order is a removal and an entry, without the allocator.
    Index::node_type m_spare;
    Node* m_root = nullptr;
    size_t& m_held_bytes;
    size_t m_bytes = 0;
    uint64_t m_seed;
    // The order the book was last entered with, and whether the book may be
    // out of that order (a price that is not a number, or another order since
    // it was last empty): rows are then found by halving the rows, as a
    // sorted vector would find them.
    const KeyOrder* m_order = nullptr;
    bool m_may_be_unsorted = false;
};

} // namespace lunor
} // namespace zbv
