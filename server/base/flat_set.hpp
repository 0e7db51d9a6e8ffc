// An ordered set kept in one sorted vector. Iteration is a walk over
// contiguous memory, which matters for the sets the relays walk for every
// datagram (a player's interest set, a cell's members): at a few hundred
// players a node-based set spends most of that walk on cache misses.
// Inserting and erasing move the tail, which costs little at these sizes.
//
// The interface is the part of std::set the server uses. Unlike std::set,
// any insertion or erasure invalidates every iterator.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

namespace vyr::server {

template <class T, class Less = std::less<T>>
class FlatSet {
public:
    using value_type = T;
    using key_type = T;
    using size_type = std::size_t;
    using const_iterator = typename std::vector<T>::const_iterator;
    using iterator = const_iterator;  // elements are keys: never changed in place

    FlatSet() = default;
    FlatSet(std::initializer_list<T> values) { insert(values.begin(), values.end()); }
    template <class It>
    FlatSet(It first, It last) {
        insert(first, last);
    }

    const_iterator begin() const { return values_.begin(); }
    const_iterator end() const { return values_.end(); }
    const_iterator cbegin() const { return values_.begin(); }
    const_iterator cend() const { return values_.end(); }
    auto rbegin() const { return values_.rbegin(); }
    auto rend() const { return values_.rend(); }

    bool empty() const { return values_.empty(); }
    size_type size() const { return values_.size(); }
    void clear() { values_.clear(); }
    void reserve(size_type n) { values_.reserve(n); }

    const_iterator lower_bound(const T& value) const { return std::lower_bound(begin(), end(), value, Less{}); }
    const_iterator upper_bound(const T& value) const { return std::upper_bound(begin(), end(), value, Less{}); }
    const_iterator find(const T& value) const {
        const auto it = lower_bound(value);
        return it != end() && !Less{}(value, *it) ? it : end();
    }
    bool contains(const T& value) const { return find(value) != end(); }
    size_type count(const T& value) const { return contains(value) ? 1 : 0; }

    std::pair<const_iterator, bool> insert(const T& value) {
        const auto it = lower_bound(value);
        if (it != end() && !Less{}(value, *it)) return {it, false};
        return {values_.insert(it, value), true};
    }
    template <class... Args>
    std::pair<const_iterator, bool> emplace(Args&&... args) {
        return insert(T(std::forward<Args>(args)...));
    }
    template <class It>
    void insert(It first, It last) {
        for (; first != last; ++first) insert(*first);
    }

    size_type erase(const T& value) {
        const auto it = find(value);
        if (it == end()) return 0;
        values_.erase(it);
        return 1;
    }
    const_iterator erase(const_iterator it) { return values_.erase(it); }

    friend bool operator==(const FlatSet& a, const FlatSet& b) { return a.values_ == b.values_; }

private:
    std::vector<T> values_;
};

// std::erase_if for the set, as for the standard containers.
template <class T, class Less, class Pred>
std::size_t erase_if(FlatSet<T, Less>& set, Pred pred) {
    std::size_t removed = 0;
    for (auto it = set.begin(); it != set.end();) {
        if (pred(*it)) {
            it = set.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

}  // namespace vyr::server
