// Software cold-junction compensation of thermocouples of types B, K, N, R
// and S whose reference junction is an external channel (RJT_TYPE 3).
//
// The reference-junction temperature is read from another channel, turned
// into EMF with the ITS-90 reference function of the type, added to the
// measured voltage, and the sum is turned back into a temperature with the
// ITS-90 inverse function (NIST Monograph 175). Temperatures are degrees
// Celsius (ITS-90), EMF in the log texts is microvolts.
#pragma once
#include <cstdint>

#include "runtime/chanrec.h"

struct ScanReadInfo;

// c[0] * x^s + c[1] * x^(s+1) + ... + c[9] * x^(s+9), evaluated in double.
struct TcCoefficientSet {
  double c[10];
  int s;
};

// The type letter of a thermocouple function: B, K, N, R, S, or U for none.
char Tc_Letter(unsigned func);

// ITS-90 reference function: EMF in microvolts of a type at t degrees. 1 and
// *microvolts set; 0 when t lies outside the function's range or the letter
// is not B, K, N, R or S. *startPower (may be nullptr) gets the set's power.
int Tc_TempToEmf(char letter, double t, double* microvolts, int* startPower);

// ITS-90 inverse function: temperature of a type at e microvolts. 1 and *t
// set; 0 outside the function's range. *startPower as above.
int Tc_EmfToTempC(char letter, double microvolts, double* t, int* startPower);

// Converts a total EMF in volts to degrees: 1 with *value set; 0 with
// STATUS_BAD set in *status and *value unchanged when the EMF lies outside
// the inverse function's range or the letter is unknown.
int Tc_EmfToTemp(double volts, char letter, uint32_t* status, float* value);

// Compensates values[i] (measured volts) in place with the reference named in
// the record's RJT_VALUE: 0 when the conversion was attempted; -1 with
// STATUS_BAD set when the reference is not readable or outside the reference
// function's range (type B's carried on below 0 deg C down to -50 deg C).
// `info` names this device's analog-input module and `count` its scanned
// channels, for a reference in the own module.
int Tc_ColdJunctionComp(const ScanReadInfo& info, uint16_t count, uint16_t i, const ChannelRecord* records,
                        uint32_t status[], float values[]);
