// Lamp, feeder and auxiliary control bits of the scanner chip: lamp
// selection, switch, sensor and timer; the output patterns that frame a move
// on the document-feeder paths; the feeder's page number and status bits; the
// duty registers; and a few control bits that nothing in the engine uses.
//
// Each setter answers the result of its (last) write. Each read answers
// false, leaving its output untouched, when the register read fails.
#pragma once

#include <cstdint>

bool setLampBit4(uint8_t value);          // register 0x03 bit 4: lamp on
bool setLampBit5(uint8_t value);          // register 0x03 bit 5: lamp selection
bool readLampSensor(uint8_t* out);        // register 0x101 bit 2
// Lamp timer count and enable in register 0x03, its scale in register 0x05
// bits 4-5; 0 disables the timer, a negative value counts as 0.
bool setLampTimer(int32_t value);

bool setReg0ABit4(uint8_t value);         // register 0x0A bit 4: duty enable
// 0xFA:0xFB := a, then (when that succeeded) 0xFB:0xFC := b; the second
// write overlaps the first at 0xFB, so 0xFB ends with b's high byte.
bool writeRegsFAFB(uint16_t a, uint16_t b);
bool setReg0ABit5(uint8_t value);         // register 0x0A bit 5: feeder control
bool readPageNumber(uint8_t* out);        // register 0xBF bits 0-5
bool readReg100Bit7(int32_t* out);        // register 0x100 bit 7
// Register 0x100 bit 3; when it is set, also clears the scan-enable bit.
bool readReg100Bit3(int32_t* out);

// Output patterns before and after a move; always true.
bool setGpioScanState();
bool clearGpioScanState();

// Control bits that nothing in the engine uses.
bool setReg02Bit0(uint8_t value);         // register 0x02 bit 0
bool setReg03Bit6(uint8_t value);         // register 0x03 bit 6
bool setReg09Bit3(uint32_t flag);         // register 0x09 bit 3 := (flag low byte == 0)
bool setReg01Bit6(uint8_t value);         // register 0x01 bit 6
bool setReg1EHigh(uint32_t value);        // 0x1C bit 3 := 0, 0x1E bits 4-7 := value / 30 (15 at most)
bool setReg17High(uint8_t value);         // register 0x17 bits 6-7
bool setReg0DFeeder();                    // 0x0D := 2, 0x08 bit 6 := 1; always true
bool readReg31Bit7Inverted(int32_t* out); // 1 - register 0x31 bit 7
bool readReg100Bit6(int32_t* out);        // register 0x100 bit 6
