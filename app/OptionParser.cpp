/*
 * OptionParser: matching words against the option table.
 */
#include "OptionParser.h"

#include <algorithm>
#include <cstring>

namespace {

// Counts leading dashes: "--help" gives 2, and "---" gives 3, equal to its length.
size_t dashCount(const std::string& text) {
    size_t n = 0;
    while (n < text.size() && text[n] == '-')
        ++n;
    return n;
}

} // namespace

// Null entries in argv become empty words; m_next starts at 1, so the first word is never examined
// as an option.
OptionParser::OptionParser(int argc, char** argv, const OptionRow* rows, size_t count) : m_rows(rows), m_count(count) {
    for (int i = 0; i < argc; ++i)
        m_words.emplace_back(argv[i] ? argv[i] : "");
    m_end = m_words.size();
}

// An exact match is tried first, so an option that is also the prefix of a longer one is still
// found rather than reported Ambiguous.
const OptionRow* OptionParser::Match(const std::string& name, OptionState& state) const {
    for (size_t i = 0; i < m_count; ++i)
        if (name == m_rows[i].text) return &m_rows[i];

    // A bare run of dashes names nothing; otherwise look for a unique prefix.
    size_t dashes = dashCount(name);
    if (dashes == name.size()) {
        state = OptionState::Unknown;
        return nullptr;
    }
    const OptionRow* found = nullptr;
    for (size_t i = 0; i < m_count; ++i) {
        const std::string option = m_rows[i].text;
        // The prefix must have the same dash count and be strictly shorter: "-h" never matches
        // "--help", and "-OV" matches "-OVERRIDE".
        if (dashCount(option) != dashes || option.size() <= name.size()) continue;
        if (option.compare(0, name.size(), name) != 0) continue;
        if (found) {
            state = OptionState::Ambiguous;
            return nullptr;
        }
        found = &m_rows[i];
    }
    state = found ? OptionState::Ok : OptionState::Unknown;
    return found;
}

bool OptionParser::Next() {
    while (m_next < m_end) {
        const std::string word = m_words[m_next];
        // After the rotate the following word sits at m_next, so m_next stays put; shrinking m_end
        // keeps parked words out of the loop.
        if (word.empty() || word[0] != '-') {
            // Not an option: park it at the end, where it is never examined again.
            std::rotate(m_words.begin() + static_cast<long>(m_next), m_words.begin() + static_cast<long>(m_next) + 1,
                        m_words.end());
            --m_end;
            continue;
        }
        ++m_next;

        size_t equals = word.find('=');
        bool inlineArg = equals != std::string::npos;
        std::string name = inlineArg ? word.substr(0, equals) : word;
        m_arg = inlineArg ? word.substr(equals + 1) : std::string();
        m_state = OptionState::Ok;
        m_row = Match(name, m_state);
        m_text = m_row ? m_row->text : name;
        if (!m_row) return true;

        if (m_row->arg == OptionArg::Required) {
            if (!inlineArg) {
                // Only words before m_end can be taken, so a word starting with "-" is never taken
                // and the option is MissingArg.
                const std::string* next = m_next < m_end ? &m_words[m_next] : nullptr;
                if (next && (next->empty() || (*next)[0] != '-'))
                    m_arg = m_words[m_next++];
                else
                    m_state = OptionState::MissingArg;
            }
        } else if (inlineArg) {
            m_state = OptionState::UnexpectedArg;
        }
        return true;
    }
    return false;
}
