// The engine's name-keyed tables of fast parsers and record fillers: hash
// maps whose every access that could change them is counted, so that a walk
// can tell in one comparison whether what it resolved from them still holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

template <class Callable>
class NameTable {
public:
    using Map = std::unordered_map<std::string, Callable>;
    using iterator = typename Map::iterator;
    using const_iterator = typename Map::const_iterator;

    // Reading.
    const_iterator find(const std::string& name) const { return map_.find(name); }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    const Callable& at(const std::string& name) const { return map_.at(name); }
    std::size_t count(const std::string& name) const { return map_.count(name); }
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    float max_load_factor() const { return map_.max_load_factor(); }

    // Everything that hands out a way to change an entry counts as a change,
    // whether or not the caller then makes one.
    iterator find(const std::string& name) { return changed().find(name); }
    iterator begin() { return changed().begin(); }
    iterator end() { return changed().end(); }
    Callable& at(const std::string& name) { return changed().at(name); }
    Callable& operator[](const std::string& name) { return changed()[name]; }
    template <class... Args>
    std::pair<iterator, bool> emplace(Args&&... args) {
        return changed().emplace(std::forward<Args>(args)...);
    }
    template <class... Args>
    std::pair<iterator, bool> try_emplace(const std::string& name, Args&&... args) {
        return changed().try_emplace(name, std::forward<Args>(args)...);
    }
    std::size_t erase(const std::string& name) { return changed().erase(name); }
    iterator erase(const_iterator it) { return changed().erase(it); }
    void clear() { changed().clear(); }
    void max_load_factor(float f) { map_.max_load_factor(f); }

    // Goes up with every access above that could have changed the table.
    std::uint64_t generation() const { return generation_; }

private:
    Map& changed() {
        ++generation_;
        return map_;
    }

    Map map_;
    std::uint64_t generation_ = 0;
};
