// The physical lines of a header, kept in one buffer: the bytes of every line back to back
// and where each line ends. A mailbox of many messages then holds two allocations per
// header instead of one per line. Lines are read as string views into the buffer, valid
// until the next change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

class HeaderLines {
public:
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using reference = std::string_view;
        using pointer = void;

        const_iterator() = default;
        std::string_view operator*() const { return (*lines_)[index_]; }
        std::string_view operator[](difference_type n) const { return (*lines_)[index_ + n]; }
        const_iterator& operator++() { ++index_; return *this; }
        const_iterator operator++(int) { auto was = *this; ++index_; return was; }
        const_iterator& operator--() { --index_; return *this; }
        const_iterator operator--(int) { auto was = *this; --index_; return was; }
        const_iterator& operator+=(difference_type n) { index_ += n; return *this; }
        const_iterator& operator-=(difference_type n) { index_ -= n; return *this; }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b)
        {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        bool operator==(const const_iterator& other) const { return index_ == other.index_; }
        auto operator<=>(const const_iterator& other) const { return index_ <=> other.index_; }

    private:
        friend class HeaderLines;
        const_iterator(const HeaderLines* lines, std::size_t index) : lines_(lines), index_(index) {}
        const HeaderLines* lines_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = const_iterator;
    using value_type = std::string_view;

    HeaderLines() = default;
    HeaderLines(std::initializer_list<std::string_view> lines);
    HeaderLines(const std::vector<std::string>& lines);
    // Lines already back to back in text, ends[i] the offset just past line i; the buffers
    // are sized to fit.
    HeaderLines(std::string_view text, const std::vector<std::uint32_t>& ends);

    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view operator[](std::size_t index) const
    {
        std::size_t start = index == 0 ? 0 : ends_[index - 1];
        return std::string_view(text_).substr(start, ends_[index] - start);
    }
    std::string_view front() const { return (*this)[0]; }
    std::string_view back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    // All lines back to back.
    std::string_view text() const { return text_; }

    void push_back(std::string_view line) { insert(size(), line); }
    void insert(std::size_t index, std::string_view line);
    void replace(std::size_t index, std::string_view line);
    void erase(std::size_t index);
    void clear();

    bool operator==(const HeaderLines& other) const = default;

private:
    std::string text_;
    std::vector<std::uint32_t> ends_;
};
