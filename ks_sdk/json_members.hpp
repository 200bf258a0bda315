#pragma once
// The members of a JSON object: kept in the order they were put in and found
// by a hash, so that reading, copying and looking up an object of n members
// costs n, whoever does it. nlohmann's own ordered map looks each name up
// member by member. The hash is keyed at the start of each process with
// random bytes: names that share a hash cannot be chosen from outside.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

// A namespace of its own: as a template argument of ks_sdk::Json, it is
// searched by argument-dependent lookup at every call given a Json, and
// ks_sdk's functions must not be found that way beside a caller's own.
namespace ks_sdk::json_members {

inline constexpr std::size_t MEMBER_HASH_KEY_BYTES = 16;

// SipHash-2-4 of `text` under `key`.
std::uint64_t member_hash(std::string_view text, const unsigned char (&key)[MEMBER_HASH_KEY_BYTES]) noexcept;
// The same under this process's own key, drawn from the system's random
// source on first use.
std::uint64_t member_hash(std::string_view text) noexcept;

struct MemberHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return member_hash(name); }
};

// nlohmann's object type: `basic_json` names it with a comparator and an
// allocator, which a hashed map has no use for. Iterators give each member as
// a pair whose name must not be changed in place (the map holds its hash);
// nlohmann's iterators give it read-only.
template <class Key, class T, class... Unused>
class HashedMembers {
  using Map = tsl::ordered_map<Key, T, MemberHash, std::equal_to<>, std::allocator<std::pair<Key, T>>,
                               std::vector<std::pair<Key, T>>>;

  // A name that can be looked up without being made a Key first.
  template <class K>
  static constexpr bool NAME = std::is_convertible_v<const K&, std::string_view>;

  // Most objects hold a few members: room for them at the first, rather than
  // a table grown from one bucket.
  static constexpr std::size_t FIRST_ROOM = 8;

 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<Key, T>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using hasher = MemberHash;
  using key_equal = std::equal_to<>;
  // What nlohmann compares names with, as for its own ordered map.
  using key_compare = std::equal_to<>;
  using reference = value_type&;
  using const_reference = const value_type&;

  template <bool Const>
  class Iterator {
    using Inner = std::conditional_t<Const, typename Map::const_iterator, typename Map::iterator>;

   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = HashedMembers::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    Iterator() = default;
    template <bool C = Const, std::enable_if_t<C, int> = 0>
    Iterator(const Iterator<false>& other) : inner_(other.inner_) {}

    // The map's own iterators give every member read-only; the values it
    // holds are not const, and nlohmann changes (and moves out) a member's
    // value through them.
    reference operator*() const { return const_cast<reference>(*inner_); }
    pointer operator->() const { return &**this; }
    reference operator[](difference_type n) const { return *(*this + n); }

    Iterator& operator++() { ++inner_; return *this; }
    Iterator& operator--() { --inner_; return *this; }
    Iterator operator++(int) { Iterator was = *this; ++inner_; return was; }
    Iterator operator--(int) { Iterator was = *this; --inner_; return was; }
    Iterator& operator+=(difference_type n) { inner_ += n; return *this; }
    Iterator& operator-=(difference_type n) { inner_ -= n; return *this; }
    friend Iterator operator+(Iterator at, difference_type n) { return at += n; }
    friend Iterator operator+(difference_type n, Iterator at) { return at += n; }
    friend Iterator operator-(Iterator at, difference_type n) { return at -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) { return a.inner_ - b.inner_; }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.inner_ == b.inner_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return (a.inner_ - b.inner_) <=> 0; }

   private:
    friend class HashedMembers;
    template <bool>
    friend class Iterator;
    explicit Iterator(Inner inner) : inner_(inner) {}
    Inner inner_{};
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  HashedMembers() = default;
  template <class InputIt>
  HashedMembers(InputIt first, InputIt last) {
    insert(first, last);
  }
  HashedMembers(std::initializer_list<value_type> members) { insert(members.begin(), members.end()); }

  iterator begin() noexcept { return iterator(map_.begin()); }
  iterator end() noexcept { return iterator(map_.end()); }
  const_iterator begin() const noexcept { return const_iterator(map_.begin()); }
  const_iterator end() const noexcept { return const_iterator(map_.end()); }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }

  bool empty() const noexcept { return map_.empty(); }
  size_type size() const noexcept { return map_.size(); }
  size_type max_size() const noexcept { return map_.max_size(); }
  // Buckets of the hash table: none until the first member.
  size_type bucket_count() const noexcept { return map_.bucket_count(); }
  void reserve(size_type count) { map_.reserve(count); }
  void clear() noexcept { map_.clear(); }

  // The member of that name, put at the end with a value made of `args`
  // when there is none (and then nothing is made of `args`).
  template <class K, class... Args>
    requires NAME<K>
  std::pair<iterator, bool> try_emplace(K&& name, Args&&... args) {
    make_room();
    if constexpr (std::is_same_v<std::remove_cvref_t<K>, Key>) {
      const auto [at, put] = map_.try_emplace(std::forward<K>(name), std::forward<Args>(args)...);
      return {mutable_at(at), put};
    } else {
      const auto [at, put] = map_.try_emplace(Key(std::forward<K>(name)), std::forward<Args>(args)...);
      return {mutable_at(at), put};
    }
  }
  // As std::map's: a member already of that name stays as it is.
  template <class K, class V>
    requires NAME<K>
  std::pair<iterator, bool> emplace(K&& name, V&& value) {
    return try_emplace(std::forward<K>(name), std::forward<V>(value));
  }
  std::pair<iterator, bool> insert(const value_type& member) { return try_emplace(member.first, member.second); }
  std::pair<iterator, bool> insert(value_type&& member) {
    return try_emplace(std::move(member.first), std::move(member.second));
  }
  template <class InputIt>
  void insert(InputIt first, InputIt last) {
    if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                    typename std::iterator_traits<InputIt>::iterator_category>)
      map_.reserve(map_.size() + static_cast<size_type>(std::distance(first, last)));
    for (; first != last; ++first) try_emplace(first->first, first->second);
  }
  T& operator[](const Key& name) { return try_emplace(name).first->second; }
  T& operator[](Key&& name) { return try_emplace(std::move(name)).first->second; }

  template <class K>
    requires NAME<K>
  iterator find(const K& name) {
    return mutable_at(map_.find(std::string_view(name)));
  }
  template <class K>
    requires NAME<K>
  const_iterator find(const K& name) const {
    return const_iterator(map_.find(std::string_view(name)));
  }
  template <class K>
    requires NAME<K>
  size_type count(const K& name) const {
    return map_.count(std::string_view(name));
  }
  template <class K>
    requires NAME<K>
  bool contains(const K& name) const {
    return map_.contains(std::string_view(name));
  }
  template <class K>
    requires NAME<K>
  T& at(const K& name) {
    return map_.at(std::string_view(name));
  }
  template <class K>
    requires NAME<K>
  const T& at(const K& name) const {
    return map_.at(std::string_view(name));
  }

  // Each keeps the order of the members after it, and so costs as many as
  // follow.
  iterator erase(const_iterator at) { return iterator(map_.erase(at.inner_)); }
  iterator erase(iterator at) { return iterator(map_.erase(at.inner_)); }
  iterator erase(const_iterator first, const_iterator last) { return iterator(map_.erase(first.inner_, last.inner_)); }
  template <class K>
    requires NAME<K>
  size_type erase(const K& name) {
    return map_.erase(std::string_view(name));
  }

  void swap(HashedMembers& other) noexcept { map_.swap(other.map_); }
  friend void swap(HashedMembers& a, HashedMembers& b) noexcept { a.swap(b); }

  // Members in order, names and values alike, as nlohmann's ordered map compares.
  friend bool operator==(const HashedMembers& a, const HashedMembers& b) {
    return a.map_.values_container() == b.map_.values_container();
  }
  friend auto operator<=>(const HashedMembers& a, const HashedMembers& b) {
    return a.map_.values_container() <=> b.map_.values_container();
  }
  friend bool operator<(const HashedMembers& a, const HashedMembers& b) {
    return a.map_.values_container() < b.map_.values_container();
  }

 private:
  void make_room() {
    if (map_.bucket_count() == 0) map_.reserve(FIRST_ROOM);
  }
  static iterator mutable_at(typename Map::iterator at) { return iterator(at); }

  Map map_;
};

}  // namespace ks_sdk::json_members

namespace ks_sdk {
using json_members::MEMBER_HASH_KEY_BYTES;
using json_members::member_hash;
using json_members::MemberHash;
}  // namespace ks_sdk
