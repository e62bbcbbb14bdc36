#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// HTTP header fields in the order they were added, looked up by name without regard to letter case;
// a name may carry several values.
class HttpHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

    // Appends a field, keeping earlier ones of the same name.
    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

    // Replaces every field of that name with this one.
    void set(std::string name, std::string value) {
        remove(name);
        add(std::move(name), std::move(value));
    }

    // Drops every field of that name.
    void remove(std::string_view name) {
        std::erase_if(fields_, [&](const Field& f) { return sameName(f.first, name); });
    }

    // The first value of that name, or nothing.
    std::optional<std::string> get(std::string_view name) const {
        for (const auto& f : fields_) {
            if (sameName(f.first, name)) return f.second;
        }
        return std::nullopt;
    }

    // Every value of that name, in order.
    std::vector<std::string> getAll(std::string_view name) const {
        std::vector<std::string> values;
        for (const auto& f : fields_) {
            if (sameName(f.first, name)) values.push_back(f.second);
        }
        return values;
    }

    bool contains(std::string_view name) const { return get(name).has_value(); }
    bool empty() const { return fields_.empty(); }
    const std::vector<Field>& fields() const { return fields_; }

    static bool sameName(std::string_view a, std::string_view b) {
        return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
    }

private:
    static char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

    std::vector<Field> fields_;
};

}  // namespace platform
