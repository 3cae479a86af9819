/* The contract between the library and R (r_contract.cpp): what R reads
 * from the library once (LibraryContract, r_entry.h), and how a .Call
 * routine refuses arguments it cannot take. */
#ifndef TINDREL_R_CONTRACT_H
#define TINDREL_R_CONTRACT_H

/* Refuses the arguments of a .Call routine, before anything is drawn or
 * acquired, with the message `format` makes (as printf does): tindrel's R
 * code (native_refusal() in R/native.R) turns it into its classed error,
 * where tindrel's namespace is loaded; elsewhere (the library loaded on
 * its own) it is R's plain error. Only tindrel's R code calls these
 * routines, and it passes their arguments right: a refusal is a fault of
 * tindrel's, never the user's. Does not return. */
#if defined(__GNUC__) || defined(__clang__)
[[noreturn]] void RefuseCall(const char *format, ...) __attribute__((format(printf, 1, 2)));
#else
[[noreturn]] void RefuseCall(const char *format, ...);
#endif

#endif
