"""Modules built for the x86-64-v4 microarchitecture level."""
