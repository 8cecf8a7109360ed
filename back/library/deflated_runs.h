// The records of a gzip list answer compressed in runs of neighbours, so that
// the answer is about as small as one gzip of the whole list and costs no
// compression per request once its runs are made.
//
// DESIGN: a list is cut into runs after each record whose id hashes to a
// chosen residue (and after a longest run), so an edit, an insertion or a
// removal changes only the run it falls in and the runs around it stay. Each
// run's bytes (the records' kept forms, each with its comma and undo-snapshot
// flag as the answer holds them) are compressed together, and kept in a
// process-wide cache keyed by the forms' addresses and flags; an entry holds
// its records, so no address it names is reused while it lives. Runs missing
// from the cache are compressed side by side on the machine's threads. The
// cache keeps the runs used last, up to a bound of compressed bytes.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "back/library/store.h"
#include "common/http/http.h"

namespace kelo {

// Which kept form of a record the answer is made of (ProductRef::listForm or
// ProductRef::pageForm).
using FormOf = const ListForm& (ProductRef::*)() const;

// Appends a record's bytes as a list answer holds them: its kept form without
// the leading comma when it comes first, with the undo-snapshot flag when it
// has one. Pure.
void appendListed(std::string& out, const ListForm& f, bool hasSnapshot, bool first);

// Writes the bytes the plain answer would have for `entries` in order (the
// first without its comma when `first`) as compressed runs. False once the
// client is gone. REQUIRES: w.takesDeflated(). Thread-safe.
bool writeDeflatedRuns(http::ResponseWriter& w, std::span<const ProductEntry> entries, FormOf form, bool first);

}  // namespace kelo
