// The program that carries the tests' precompiled header; it runs no test.
