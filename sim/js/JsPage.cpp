// Placeholder until JavaScript pages are built.
