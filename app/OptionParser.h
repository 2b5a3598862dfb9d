/*
 * OptionParser: the table-driven command-line option parser.
 *
 * Words are taken in order. A word without a leading "-" is moved to the end
 * and never used. "-opt=value" carries its argument inline. A word matches an
 * option exactly, or as the unique prefix of an option with the same number of
 * leading dashes ("-OV" is "-OVERRIDE"). An option that requires an argument
 * takes the next word unless that word is missing or starts with "-". Words
 * that fail any of this are reported with an error state; the caller decides
 * what to do with them.
 */
#ifndef APP_OPTIONPARSER_H
#define APP_OPTIONPARSER_H

#include <string>
#include <vector>

enum class OptionArg { None, Required };

struct OptionRow {
    int id;           // caller's identifier for the option
    const char* text; // the option as typed, "-d", "--help"
    OptionArg arg;    // whether it takes an argument
};

enum class OptionState {
    Ok,
    Unknown,      // matches no option
    Ambiguous,    // prefix of two or more options
    MissingArg,   // required argument absent or starting with "-"
    UnexpectedArg // "=value" given to an option without argument
};

class OptionParser {
  public:
    // rows: the option table, count entries.
    OptionParser(int argc, char** argv, const OptionRow* rows, size_t count);

    // Advances to the next option word; false once no words remain.
    bool Next();
    OptionState State() const { return m_state; }
    int Id() const { return m_row ? m_row->id : -1; }
    // The table's text for a match, else the word as typed (without "=value").
    const std::string& Text() const { return m_text; }
    const std::string& Arg() const { return m_arg; }
    // Every command-line word, non-option words moved to the end.
    const std::vector<std::string>& Words() const { return m_words; }

  private:
    const OptionRow* Match(const std::string& name, OptionState& state) const;

    const OptionRow* m_rows;          // the option table
    size_t m_count;                   // its number of rows
    std::vector<std::string> m_words; // all words, reordered as parsing goes
    size_t m_next = 1;                // next word to examine
    size_t m_end;                     // words from here on are moved non-options
    const OptionRow* m_row = nullptr; // last match
    OptionState m_state = OptionState::Ok;
    std::string m_text; // last option text
    std::string m_arg;  // last option argument
};

#endif
