"""A local stand-in for the platform's API, for tests, demos and benchmarks."""
