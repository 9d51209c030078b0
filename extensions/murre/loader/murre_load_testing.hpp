#pragma once
// Lets a test make the next loads stop before one step of the sequence (0: never).
namespace duckdb::murre {
void FailLoadBeforeStepForTesting(int step);
}
