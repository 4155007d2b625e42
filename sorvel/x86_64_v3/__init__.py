"""Modules built for the x86-64-v3 microarchitecture level."""
