/*
 * Turns text into sets of comparable terms, scores one set against a query and cuts long texts
 * into chunks. Stored texts, queries and token counts share one tokenizer that normalizes first,
 * so equal words on both sides become equal bytes. For CJK runs the stored set is richer than the
 * query set, which lets a one-character query hit longer runs. Term sets come out sorted and
 * without repeats, and the scorer's binary searches depend on that order.
 */
#include "server/mem_text.h"

#include "server/validation.h"

#include <algorithm>
#include <cmath>

namespace norv::server::mem {

namespace {

bool isCjk(char32_t cp) {
    switch (QChar::script(cp)) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Hangul:
        return true;
    default:
        // Prolonged sound mark, iteration marks and the ideographic closing mark belong to the runs too.
        return cp == 0x30FC || cp == 0x3005 || cp == 0x3006 || cp == 0x309D || cp == 0x309E || cp == 0x30FD ||
               cp == 0x30FE;
    }
}

bool isWordChar(char32_t cp) {
    return QChar::isLetterOrNumber(cp) || QChar::isMark(cp);
}

// A light, language-neutral stem for ASCII words: a plural "s" goes ("colors" finds "color").
std::string stem(std::string word) {
    const bool ascii = std::all_of(word.begin(), word.end(), [](char c) { return (c & 0x80) == 0; });
    // "colors" becomes "color", while "glass" (double s) and "gas" (three letters) stay. A stem
    // need not be a real word: "news" becomes "new" in texts and queries alike, so they still
    // match.
    if (ascii && word.size() > 3 && word.back() == 's' && word[word.size() - 2] != 's') word.pop_back();
    return word;
}

struct Tokens {
    std::vector<std::string> words;
    std::vector<std::vector<char32_t>> cjkRuns;
};

Tokens tokenize(const QString& text) {
    const QString s = normalizeText(text);
    Tokens out;
    std::u32string word;
    std::vector<char32_t> run;
    const auto flushWord = [&] {
        if (word.empty()) return;
        out.words.push_back(
            stem(QString::fromUcs4(word.data(), static_cast<qsizetype>(word.size())).toStdString()));
        word.clear();
    };
    const auto flushRun = [&] {
        if (run.empty()) return;
        out.cjkRuns.push_back(run);
        run.clear();
    };
    for (qsizetype i = 0; i < s.size(); ++i) {
        char32_t cp = s[i].unicode();
        // A surrogate pair is joined into one code point before it is classified. A lone surrogate
        // is neither letter nor mark, so it acts as a separator.
        if (QChar::isHighSurrogate(cp) && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(s[i], s[i + 1]);
            ++i;
        }
        // Each branch closes the other buffer before filling its own, so at most one of them holds
        // anything: "abc東京" gives the word "abc" and the run 東京 although no space divides them.
        if (isCjk(cp)) {
            flushWord();
            run.push_back(cp);
        } else if (isWordChar(cp)) {
            flushRun();
            word.push_back(cp);
        } else {
            flushWord();
            flushRun();
        }
    }
    // The text may end inside a word or run, which would be lost without these last flushes.
    flushWord();
    flushRun();
    return out;
}

std::string utf8(const std::vector<char32_t>& run, size_t from, size_t count) {
    return QString::fromUcs4(run.data() + from, static_cast<qsizetype>(count)).toStdString();
}

std::vector<std::string> sortedUnique(std::vector<std::string> terms) {
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    return terms;
}

bool isSpaceUnit(QChar c) {
    return trimmed(QString(c)).isEmpty();
}

bool isSentenceMark(QChar c) {
    const char16_t u = c.unicode();
    return u == 0x3002 || u == 0xFF01 || u == 0xFF1F || u == 0xFF0E || u == 0xFF61;
}

// Kinds of break, best first. `c` is a cut position: the chunk ends before text[c].
bool breaksAt(const QString& t, qsizetype c, int level) {
    // Needs c of at least 1, since the unit before the cut decides.
    const QChar prev = t[c - 1];
    switch (level) {
    case 0: // after a blank line
        if (prev != '\n') return false;
        // Only spaces, tabs and carriage returns may stand between the two line ends, so "a\n \nb"
        // has a blank line before b.
        for (qsizetype k = c - 2; k >= 0; --k) {
            if (t[k] == '\n') return true;
            if (t[k] != '\r' && t[k] != ' ' && t[k] != '\t') return false;
        }
        return false;
    case 1: // after a line end
        return prev == '\n';
    case 2: // after a sentence end
        if (isSentenceMark(prev)) return true;
        // An ASCII mark counts only with white space after it, which keeps "3.14" whole; the cut
        // then falls behind that white space.
        return c >= 2 && isSpaceUnit(prev) &&
               (t[c - 2] == '.' || t[c - 2] == '!' || t[c - 2] == '?' || isSentenceMark(t[c - 2]));
    default: // after white space
        return isSpaceUnit(prev);
    }
}

} // namespace

QString normalizeText(const QString& text) {
    return text.normalized(QString::NormalizationForm_KC).toCaseFolded();
}

std::vector<std::string> textTerms(const QString& text) {
    Tokens tokens = tokenize(text);
    std::vector<std::string> terms = std::move(tokens.words);
    for (const auto& run : tokens.cjkRuns) {
        // 東京都 gives 東, 東京, 京, 京都 and 都.
        for (size_t i = 0; i < run.size(); ++i) {
            terms.push_back(utf8(run, i, 1));
            if (i + 1 < run.size()) terms.push_back(utf8(run, i, 2));
        }
    }
    return sortedUnique(std::move(terms));
}

std::vector<std::string> queryTerms(const QString& query) {
    Tokens tokens = tokenize(query);
    std::vector<std::string> terms = std::move(tokens.words);
    for (const auto& run : tokens.cjkRuns) {
        // 東京都 gives only 東京 and 京都 here. A run of one character has no bigram, so it stands for
        // itself; otherwise it would drop out of the query.
        if (run.size() == 1) terms.push_back(utf8(run, 0, 1));
        for (size_t i = 0; i + 1 < run.size(); ++i)
            terms.push_back(utf8(run, i, 2));
    }
    return sortedUnique(std::move(terms));
}

int tokenCount(const QString& text) {
    const Tokens tokens = tokenize(text);
    // Repeats count, unlike in the term sets.
    size_t count = tokens.words.size();
    for (const auto& run : tokens.cjkRuns)
        count += run.size() == 1 ? 1 : run.size() - 1;
    return static_cast<int>(count);
}

std::string joinTerms(const std::vector<std::string>& terms) {
    std::string out;
    for (const std::string& t : terms) {
        // A line end can divide the terms because the tokenizer treats it as a separator and so
        // never puts one inside a term.
        if (!out.empty()) out += '\n';
        out += t;
    }
    return out;
}

std::vector<std::string> splitTerms(const std::string& joined) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < joined.size()) {
        size_t end = joined.find('\n', start);
        if (end == std::string::npos) end = joined.size();
        if (end > start) out.push_back(joined.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

Scorer::Scorer(const std::vector<std::string>& query,
               const std::vector<const std::vector<std::string>*>& corpus) {
    const double n = static_cast<double>(corpus.size());
    for (const std::string& term : query) {
        double df = 0;
        for (const auto* terms : corpus)
            if (std::binary_search(terms->begin(), terms->end(), term)) df += 1;
        // As df cannot exceed n, each weight is at least 1. With 3 texts, a term in all of them
        // weighs 1 and a term in none weighs 1 + ln 4, about 2.39; a text with only the first of
        // these scores 1 / 3.39, about 0.29.
        const double idf = 1.0 + std::log((n + 1.0) / (df + 1.0));
        weights_.emplace_back(term, idf);
        total_ += idf;
    }
}

double Scorer::score(const std::vector<std::string>& sortedTerms) const {
    // Only an empty query has no weight; it scores 0 instead of dividing by zero.
    if (total_ <= 0) return 0;
    double found = 0;
    for (const auto& [term, weight] : weights_)
        if (std::binary_search(sortedTerms.begin(), sortedTerms.end(), term)) found += weight;
    return std::clamp(found / total_, 0.0, 1.0);
}

std::vector<QString> chunkText(const QString& text, int maxUnits) {
    std::vector<QString> chunks;
    const qsizetype n = text.size();
    qsizetype p = 0;
    while (p < n) {
        while (p < n && isSpaceUnit(text[p]))
            ++p;
        if (p >= n) break;
        qsizetype cut = n;
        if (n - p > maxUnits) {
            const qsizetype end = p + maxUnits;
            cut = -1;
            // The best kind of break that leaves a chunk of a useful size; failing that, any break at all.
            for (const qsizetype floor : {p + maxUnits / 4, p + 1}) {
                // The kind of break outranks its position, and within a kind the latest cut wins.
                // With p at 0 and 1000 units, the first round accepts cuts from 1000 down to 251,
                // so a blank line at 300 beats a space at 990. The second round goes down to 2.
                for (int level = 0; level < 4 && cut < 0; ++level)
                    for (qsizetype c = end; c > floor && cut < 0; --c)
                        if (breaksAt(text, c, level)) cut = c;
                if (cut >= 0) break;
            }
            if (cut < 0) {
                cut = end;
                // Steps back one unit to keep a surrogate pair together. Reading text[cut] is in
                // range because more than maxUnits units were left.
                if (text[cut - 1].isHighSurrogate() && text[cut].isLowSurrogate()) --cut;
            }
        }
        const QString piece = trimmed(text.mid(p, cut - p));
        if (!piece.isEmpty()) chunks.push_back(piece);
        p = cut;
    }
    return chunks;
}

} // namespace norv::server::mem
