// The facts MLST and MLSD can show: one row per fact, with the writer of its text
// and whether OPTS MLST has selected it.
#pragma once

#include <cstddef>
#include <cstdio>

// What a fact writer is told about one file (files/mlst.cpp).
struct MlstEntry;

using FactWriter = void (*)(const char* name, FILE* stream, const MlstEntry& entry);

struct MlstFact {
    const char* name;  // the fact's name as FEAT and OPTS MLST spell it
    int enabled;       // selected by OPTS MLST (files); every fact is at the start of a session
    FactWriter write;  // writes "name=value;" for an entry, or nothing where it does not apply
};

constexpr std::size_t mlst_fact_count = 5;
// Every fact in the order the entries show them; OPTS MLST writes `enabled` and
// reset_mlst_facts selects them all again (files).
extern MlstFact mlst_facts[mlst_fact_count];
