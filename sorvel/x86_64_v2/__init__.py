"""Modules built for the x86-64-v2 microarchitecture level."""
