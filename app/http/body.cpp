#include "http/body.hpp"

#include "foundation/text.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace mossdeck::http {

namespace {

//! An object's members by position (the ordered map's own [] looks keys up).
using Members = Json::object_t::Container;

//! What the allocator adds to every block it hands out (header and rounding), roughly.
constexpr std::size_t HEAP_BLOCK = 16;

//! Bytes a text holds outside its own object (none while it fits the small-string buffer).
std::size_t heap_bytes(const std::string& s) {
  static const std::size_t inline_capacity = std::string().capacity();
  return s.capacity() > inline_capacity ? s.capacity() + 1 + HEAP_BLOCK : 0;
}

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

//! SipHash-1-3 under a key drawn for each body. Keys of a body come from outside: with a
//! hash whose collisions can be computed (the standard library's, whatever its seed) one
//! body could send every key to the same place and make the index linear again.
class KeyedHash {
 public:
  KeyedHash() {
    std::random_device rd;
    k0_ = (std::uint64_t{rd()} << 32) | rd();
    k1_ = (std::uint64_t{rd()} << 32) | rd();
  }

  std::uint64_t operator()(std::string_view s) const {
    std::uint64_t v0 = k0_ ^ 0x736f6d6570736575ULL, v1 = k1_ ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0_ ^ 0x6c7967656e657261ULL, v3 = k1_ ^ 0x7465646279746573ULL;
    auto round = [&] {
      v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
      v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
      v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
      v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    };
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t m = 0;
      for (int k = 0; k < 8; ++k) m |= std::uint64_t{p[i + k]} << (8 * k);
      v3 ^= m, round(), v0 ^= m;
    }
    std::uint64_t last = std::uint64_t{n} << 56;
    for (int k = 0; i + k < n; ++k) last |= std::uint64_t{p[i + k]} << (8 * k);
    v3 ^= last, round(), v0 ^= last;
    v2 ^= 0xff;
    round(), round(), round();
    return v0 ^ v1 ^ v2 ^ v3;
  }

 private:
  std::uint64_t k0_, k1_;
};

//! Positions of an object's members by key: open addressing over a power-of-two table of
//! position + 1 (0 marks a free slot), kept at most half full.
class KeyIndex {
 public:
  //! Position of `key` among `members`; when it is not there, the slot is taken for the
  //! member about to be appended and `members.size()` is answered.
  std::size_t find_or_add(const Members& members, std::string_view key, const KeyedHash& hash) {
    if (slots_.empty()) {
      slots_.assign(initial_size(members.size()), 0);
      for (std::size_t i = 0; i < members.size(); ++i) take(free_slot(members[i].first, hash), i);
    } else if (2 * (members.size() + 1) > slots_.size()) {
      grow(members, hash);
    }
    std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash(key) & mask;; s = (s + 1) & mask) {
      if (slots_[s] == 0) {
        take(s, members.size());
        return members.size();
      }
      std::size_t at = slots_[s] - 1;
      if (members[at].first == key) return at;
    }
  }
  //! Bytes the table holds.
  std::size_t bytes() const { return slots_.empty() ? 0 : slots_.size() * sizeof(std::uint32_t) + HEAP_BLOCK; }

 private:
  static std::size_t initial_size(std::size_t members) {
    std::size_t n = 64;
    while (n < 2 * (members + 1)) n *= 2;
    return n;
  }
  std::size_t free_slot(std::string_view key, const KeyedHash& hash) const {
    std::size_t mask = slots_.size() - 1;
    std::size_t s = hash(key) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    return s;
  }
  void take(std::size_t slot, std::size_t position) { slots_[slot] = static_cast<std::uint32_t>(position + 1); }
  void grow(const Members& members, const KeyedHash& hash) {
    std::vector<std::uint32_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    for (std::uint32_t entry : old)
      if (entry != 0) take(free_slot(members[entry - 1].first, hash), entry - 1);
  }

  std::vector<std::uint32_t> slots_;
};

//! Builds the body's tree from the parser's events, keeping a running count of the bytes
//! the tree holds. Containers are counted at their sizes; one still growing may hold up
//! to twice that, which the allowance leaves room for.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::size_t allowance) : allowance_(allowance) {}

  //! The finished tree (an object, once the parse has succeeded).
  Json take() { return std::move(root_); }

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool v) { return place(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return place(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return place(Json(v)); }
  bool string(Json::string_t& s) {
    return charge(HEAP_BLOCK + sizeof(Json::string_t) + heap_bytes(s)) && place(Json(std::move(s)));
  }
  bool binary(Json::binary_t&) { return false; }  // JSON text has none

  bool start_object(std::size_t) { return open(Json::value_t::object, sizeof(Json::object_t)); }
  bool start_array(std::size_t) { return open(Json::value_t::array, sizeof(Json::array_t)); }
  bool end_object() {
    used_ -= stack_.back().index.bytes();
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool key(Json::string_t& k) {
    Open& top = stack_.back();
    Members& members = top.value->get_ref<Json::object_t&>();
    if (members.size() >= std::numeric_limits<std::uint32_t>::max() - 1) return false;  // the index counts in 32 bits
    std::size_t at = members.size();
    if (members.size() < BODY_INDEX_AFTER) {
      for (std::size_t i = 0; i < members.size() && at == members.size(); ++i)
        if (members[i].first == k) at = i;
    } else {
      if (!hash_) hash_ = std::make_unique<KeyedHash>();
      std::size_t before = top.index.bytes();
      at = top.index.find_or_add(members, k, *hash_);
      if (!charge(top.index.bytes() - before)) return false;
    }
    if (at < members.size()) {  // a repeated key: its value is replaced where it stands
      slot_ = &members[at].second;
      return true;
    }
    if (!charge(sizeof(Members::value_type) + heap_bytes(k))) return false;
    members.emplace_back(std::move(k), nullptr);
    slot_ = &members.back().second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Open {
    Json* value;
    KeyIndex index;  //!< objects only, once they have more than BODY_INDEX_AFTER members
  };

  bool charge(std::size_t bytes) {
    used_ += bytes;
    return used_ <= allowance_;
  }

  //! Puts a value where the parse stands: the root (which must be an object), the next
  //! element of the open array, or the member whose key came last.
  Json* put(Json&& v) {
    if (stack_.empty()) {
      if (!v.is_object()) return nullptr;  // the answer would be {} anyway: stop reading
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back().value;
    if (top.is_array()) {
      if (!charge(sizeof(Json))) return nullptr;
      auto& elements = top.get_ref<Json::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool place(Json&& v) { return put(std::move(v)) != nullptr; }

  bool open(Json::value_t type, std::size_t bytes) {
    if (stack_.size() >= text::MAX_JSON_DEPTH) return false;
    // The container's own object and its element buffer are two blocks.
    if (!charge(2 * HEAP_BLOCK + bytes)) return false;
    Json* v = put(Json(type));
    if (!v) return false;
    stack_.push_back(Open{v, {}});
    return true;
  }

  std::size_t allowance_;
  std::size_t used_ = 0;
  Json root_;
  std::vector<Open> stack_;
  Json* slot_ = nullptr;             //!< the member whose value comes next
  std::unique_ptr<KeyedHash> hash_;  //!< drawn once the first object needs an index
};

std::size_t allowance_for(std::size_t size) {
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
  if (size > (most - BODY_TREE_SLACK) / BODY_TREE_FACTOR) return most;
  return BODY_TREE_FACTOR * size + BODY_TREE_SLACK;
}

}  // namespace

Json parse_body(std::string_view raw) {
  if (raw.empty()) return Json::object();
  const std::string valid = text::valid_utf8(raw);
  TreeBuilder tree(allowance_for(raw.size()));
  if (!Json::sax_parse(valid, &tree)) return Json::object();
  return tree.take();
}

}  // namespace mossdeck::http
