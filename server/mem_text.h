// Text handling of the memory service: normalization, tokens, the similarity score and document chunking.
// All lengths are UTF-16 code units, as the client counts them.
#pragma once

#include <QString>

#include <string>
#include <unordered_map>
#include <vector>

namespace norv::server::mem {

// NFKC, then case folding.
QString normalizeText(const QString& text);

// The distinct terms of a stored text (memory content or document chunk), sorted, UTF-8: words, and for
// runs of Han, Kana and Hangul both their characters and their overlapping character bigrams.
std::vector<std::string> textTerms(const QString& text);

// The distinct terms of a query: words, and the overlapping bigrams of every Han/Kana/Hangul run (a run
// of one character is that character).
std::vector<std::string> queryTerms(const QString& query);

// Number of tokens of a text (words plus CJK bigrams), reported as a chunk's token_count.
int tokenCount(const QString& text);

// Stored form of a term set (terms joined by "\n") and back.
std::string joinTerms(const std::vector<std::string>& terms);
std::vector<std::string> splitTerms(const std::string& joined);

// IDF-weighted share of the query's terms found in a text:
//   idf(t) = 1 + ln((N + 1) / (df(t) + 1))       N texts searched, df(t) of them contain t
//   score  = sum of idf(t) over query terms found in the text / sum of idf(t) over all query terms
// 1.0 when every query term occurs, 0 when none does; always within [0, 1].
class Scorer {
public:
    // `corpus`: the sorted term sets of every text searched.
    Scorer(const std::vector<std::string>& query, const std::vector<const std::vector<std::string>*>& corpus);
    double score(const std::vector<std::string>& sortedTerms) const;
    bool empty() const { return weights_.empty(); }

private:
    std::vector<std::pair<std::string, double>> weights_;
    double total_ = 0;
};

// Splits a document into chunks of at most `maxUnits` at the most natural break found: after a blank line,
// after a line end, after a sentence end (. ! ? followed by white space, or 。！？), after white space; a
// run without any break is cut hard, never inside a surrogate pair. Chunks are trimmed and never empty.
std::vector<QString> chunkText(const QString& text, int maxUnits = 1000);

} // namespace norv::server::mem
