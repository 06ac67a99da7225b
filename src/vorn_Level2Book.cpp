// One side of an order book as a treap (a binary tree kept balanced by random
// priorities) whose nodes count their subtrees: the row of a node is the
// number of nodes before it in order, counted on the way to the root.
#include "Level2Book.h"

#include <cctype>
#include <utility>

namespace zbv {
namespace lunor {

namespace {

template <class T>
int compare(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// strcasecmp over counted texts (a maker text is kept up to its first zero byte).
int compare_no_case(const std::string& a, const std::string& b) {
    for (size_t i = 0;; ++i) {
        const int ca = i < a.size() ? std::tolower(static_cast<unsigned char>(a[i])) : 0;
        const int cb = i < b.size() ? std::tolower(static_cast<unsigned char>(b[i])) : 0;
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
}

const size_t kInlineCapacity = std::string().capacity();

// Heap bytes of a text beyond the string object itself (its capacity is its
// size: texts are made to measure).
size_t heap_bytes(const std::string& s) {
    return s.size() > kInlineCapacity ? s.size() + 1 + 2 * sizeof(void*) : 0;
}

} // namespace

bool comes_before(const OrderKey& n, const OrderKey& e, const KeyOrder& order) {
    for (const KeyColumn& column : order) {
        int c = 0;
        switch (column.field) {
        case KEY_PRICE:
            if (!n.has_price && !e.has_price) continue;
            if (!n.has_price) return true;
            if (!e.has_price) return false;
            c = compare(n.price, e.price);
            break;
        case KEY_TIME:
            c = compare(n.time, e.time);
            break;
        case KEY_SIZE:
            c = compare(n.size, e.size);
            break;
        case KEY_MAKER:
            c = compare_no_case(n.maker, e.maker);
            break;
        }
        if (c != 0) return (c < 0) == column.ascending;
    }
    return true;
}

Level2Book::Level2Book(size_t& held_bytes)
    : m_held_bytes(held_bytes), m_seed(reinterpret_cast<uintptr_t>(this) ^ 0x9E3779B97F4A7C15ull) {}

Level2Book::~Level2Book() {
    m_held_bytes -= m_bytes;
}

size_t Level2Book::bytes_for(const std::string& id, const OrderKey& key) {
    // A hash node (link, cached hash, identifier and tree node), its bucket
    // and the allocator's header.
    static const size_t node =
        sizeof(Index::value_type) + 2 * sizeof(void*) + sizeof(void*) + 2 * sizeof(void*);
    return node + heap_bytes(id) + heap_bytes(key.maker);
}

unsigned Level2Book::remove(const std::string& id) {
    auto it = m_index.find(id);
    if (it == m_index.end()) return NO_ROW;
    Node& n = it->second;
    const unsigned row = row_of(&n);
    unlink(&n);
    const size_t bytes = bytes_for(id, n.key);
    m_bytes -= bytes;
    m_held_bytes -= bytes;
    m_spare = m_index.extract(it);
    if (m_index.empty()) {
        m_may_be_unsorted = false;
        if (m_index.bucket_count() > 64) Index().swap(m_index);
    }
    return row;
}

unsigned Level2Book::insert(const std::string& id, OrderKey key, const KeyOrder& order) {
    if (!m_index.empty() && m_order != &order) m_may_be_unsorted = true;
    m_order = &order;
    if (key.has_price && key.price != key.price) m_may_be_unsorted = true; // not a number
    const unsigned row = m_may_be_unsorted ? halve_rows(key, order) : find_row(key, order);

    const size_t bytes = bytes_for(id, key);
    // Storage with texts on the heap is not reused: they would keep their
    // capacity, which the count of bytes does not see.
    if (m_spare && (m_spare.key().capacity() > kInlineCapacity ||
                    m_spare.mapped().key.maker.capacity() > kInlineCapacity))
        m_spare = Index::node_type();
    Index::iterator placed;
    if (m_spare) {
        std::string made_to_measure(id);
        m_spare.key().swap(made_to_measure);
        m_spare.mapped() = Node();
        placed = m_index.insert(std::move(m_spare)).position;
    } else {
        placed = m_index.emplace(id, Node()).first;
    }
    Node& n = placed->second;
    n.id = &placed->first;
    n.key = std::move(key);
    n.priority = next_priority();
    link_at_row(&n, row);
    m_bytes += bytes;
    m_held_bytes += bytes;
    return row;
}

void Level2Book::clear() {
    m_held_bytes -= m_bytes;
    m_bytes = 0;
    m_root = nullptr;
    Index().swap(m_index);
    m_spare = Index::node_type();
    m_order = nullptr;
    m_may_be_unsorted = false;
}

std::vector<std::string> Level2Book::ids() const {
    std::vector<std::string> out;
    out.reserve(size());
    std::vector<const Node*> path;
    for (const Node* n = m_root; n || !path.empty();) {
        for (; n; n = n->left) path.push_back(n);
        n = path.back();
        path.pop_back();
        out.push_back(*n->id);
        n = n->right;
    }
    return out;
}

unsigned Level2Book::row_of(const Node* n) const {
    unsigned row = count_of(n->left);
    for (; n->parent; n = n->parent)
        if (n->parent->right == n) row += count_of(n->parent->left) + 1;
    return row;
}

const Level2Book::Node* Level2Book::at_row(unsigned row) const {
    const Node* n = m_root;
    for (;;) {
        const unsigned left = count_of(n->left);
        if (row == left) return n;
        if (row < left) {
            n = n->left;
        } else {
            row -= left + 1;
            n = n->right;
        }
    }
}

// In a book ordered by the same comparison, the orders the new one comes
// before are all below those it does not: one walk down finds the boundary.
unsigned Level2Book::find_row(const OrderKey& key, const KeyOrder& order) const {
    unsigned row = 0;
    for (const Node* n = m_root; n;) {
        if (comes_before(key, n->key, order)) {
            n = n->left;
        } else {
            row += count_of(n->left) + 1;
            n = n->right;
        }
    }
    return row;
}

// The rows a halving search over a vector of the rows looks at, in its order.
unsigned Level2Book::halve_rows(const OrderKey& key, const KeyOrder& order) const {
    unsigned lo = 0, hi = static_cast<unsigned>(size());
    while (lo < hi) {
        const unsigned mid = lo + (hi - lo) / 2;
        if (comes_before(key, at_row(mid)->key, order))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

void Level2Book::link_at_row(Node* n, unsigned row) {
    if (!m_root) {
        m_root = n;
        return;
    }
    Node* at = m_root;
    for (;;) {
        ++at->count;
        const unsigned left = count_of(at->left);
        Node*& child = row <= left ? at->left : at->right;
        if (row > left) row -= left + 1;
        if (!child) {
            child = n;
            break;
        }
        at = child;
    }
    n->parent = at;
    while (n->parent && n->parent->priority < n->priority) rotate_up(n);
}

void Level2Book::unlink(Node* n) {
    while (n->left && n->right)
        rotate_up(n->left->priority > n->right->priority ? n->left : n->right);
    Node* child = n->left ? n->left : n->right;
    if (child) child->parent = n->parent;
    replace_child(n->parent, n, child);
    for (Node* a = n->parent; a; a = a->parent) --a->count;
}

// n takes its parent's place; the order of the nodes stays.
void Level2Book::rotate_up(Node* n) {
    Node* p = n->parent;
    Node* g = p->parent;
    if (p->left == n) {
        p->left = n->right;
        if (n->right) n->right->parent = p;
        n->right = p;
    } else {
        p->right = n->left;
        if (n->left) n->left->parent = p;
        n->left = p;
    }
    p->parent = n;
    n->parent = g;
    replace_child(g, p, n);
    p->count = 1 + count_of(p->left) + count_of(p->right);
    n->count = 1 + count_of(n->left) + count_of(n->right);
}

void Level2Book::replace_child(Node* parent, Node* old_child, Node* new_child) {
    if (!parent)
        m_root = new_child;
    else if (parent->left == old_child)
        parent->left = new_child;
    else
        parent->right = new_child;
}

// splitmix64: priorities the server cannot steer.
uint32_t Level2Book::next_priority() {
    uint64_t z = (m_seed += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
}

} // namespace lunor
} // namespace zbv
