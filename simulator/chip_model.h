// The simulated KT6581 scanner chip behind the USB front: registers, chip
// memory, AFE, clocks, motor and carriage, lamp, sensor and the scan itself.
// The protocol front (kt6581_sim.cpp) decodes the wire and calls in here; it
// knows nothing of what a register means. Where things lie (the glass and
// what lies on it, the carriage's travel, the sensor's pixels) is carried
// out in geometry.h, by the rules below.
//
// ---------------------------------------------------------------------------
// INFERRED CHIP RULES
// The host software fixes the requests, register numbers, values and orders
// it sends. What the chip does with them inside is not given anywhere; the
// rules below are this model's choices. Every one of them lives in this list
// and nowhere else, so a test author can see what the model assumes.
//
// Protocol
//  P1  The acknowledgement read answers 0x55 when the last OUT command was
//      accepted, 0x00 when it was refused; reading it consumes it, and a
//      read with no command waiting answers 0x00.
//  P2  A register write must have wIndex 0 and an even length 2..64; a
//      register read wIndex low byte 0x22, length 2..5, and must not run past
//      register 0xFF of its bank. Any other shape stalls.
//  P3  A memory header with an address range outside every memory region,
//      a zero length, or an image read longer than the scan can still
//      deliver, is refused (acknowledgement 0x00) and arms no bulk transfer.
//  P4  A control request other than the acknowledgement read that arrives
//      while a header is waiting for its acknowledgement or its bulk transfer
//      cancels that header (counted as a protocol violation). So does a bulk
//      transfer of another length or direction, which also stalls.
//  P5  Bank-1 registers are status registers: writes to them are accepted and
//      kept, but reads answer the live status.
//  P6  The status byte (0x8E/0x21) holds bit 0 motor busy, bit 1 scanning,
//      bit 4 data ready; the status flag byte (0x8E/0x00) has bit 3 set while
//      the motor runs or a scan is active (the flag reads "false" then).
//  P7  Counter command 3/5 words are kept; counter read 1 answers the last
//      command-3 word. The scan-counter latch (wIndex 6) copies the count of
//      sub-lines produced by the current scan; the scan-counter read answers
//      the latched copy.
//  P8  A USB reset, close or reopen clears only the front's state (pending
//      header, acknowledgement); the chip runs on untouched.
//  P9  Transfer durations: a control transfer takes 120 us plus 0.1 us per
//      data byte; a bulk transfer 40 us plus 0.025 us per byte (40 MB/s).
//      The calling thread spends that time on the virtual clock (and, in a
//      bulk read, the time until its data has been scanned).
//  P10 Only configuration value 1 can be selected. Bulk transfers on an
//      endpoint that is not a bulk endpoint of that direction stall.
//
// Registers and memory
//  R1  Bank-0 registers read back the last value written. Register 0x100
//      (feeder status) reads 0: there is no feeder.
//  R2  The AFE register selected by 0x51 (0-7) takes (0x5D << 8) | 0x5E when
//      0x5E is written; a selector above 7 is ignored. An AFE read returns the
//      register selected by 0x50 in 0x106 (high) and 0x107 (low).
//  R3  Memory regions: scan tables at 0x10000000/4000/8000 and feed tables at
//      0x1000C000/0x10010000, 16 KiB each; shading areas 0-2 from register
//      0xD0-0xD2 (in 8 KiB units above 0x10000000), area k up to the next area
//      (area 2 as long as area 1); gamma/aux SRAM 0x01000000-0x01000FFF. A
//      transfer must lie wholly inside one region. Unwritten memory reads 0.
//  R4  A direction-0 header at 0x10000000 reads the image stream, never the
//      scan table stored there.
//
// Clocks
//  C1  Tick in us = divider / system MHz; divider 16 when 0x14 bit 0 is set,
//      else by 0x06 bits 5-7: 2 -> 8, 0 -> 12, otherwise 12; system MHz by
//      0x0B bits 5-7: 24, 30, 40, 48, 60, 80. Clock codes are only recorded.
//
// Motor and carriage
//  M1  The carriage position is kept in sixteenth steps (1/16 of a full
//      step); 600 full steps per inch; home is 0, the end stop 17.25 inches,
//      past the bottom of the 16.5-inch scan area (the glass begins 0.64
//      inch from home, G1). A move toward home stops at home; a move away
//      stops at the end stop.
//  M2  0x0F := 0xFF with 0x01 bit 0 set starts a scan; with it clear and 0x02
//      bit 4 (motor enable) set starts a stand-alone move; otherwise nothing.
//      A trigger while the motor runs or a scan is active is ignored (and
//      counted).
//  M3  Step type of a table: code in 0xA0 (bits 0-2 scan, 3-5 feed) 0, 1, 2
//      -> 1, 2, 4; code 3 -> 8, or 16 when 0x37 bit 5 is set.
//  M4  A stand-alone move with fast feed (0x02 bit 3) runs the feed table up
//      (length 0xAE:0xAF), the 0x3D-0x3F microsteps at the table's last count,
//      and the table down: 2n + N feed microsteps. Without fast feed it does
//      the same on the scan table (0xA4:0xA5) with the scan step type.
//      Direction: 0x02 bit 2 set moves toward home.
//  M5  A microstep at count c lasts c x multiplier x tick (multiplier by
//      0x1C bits 0-2: code k -> 2^k, codes above 5 -> 1). The carriage moves
//      uniformly in time over the move (ramps included). A move is never
//      longer than 120 s of simulated time.
//  M6  Motor busy (0x101 bit 0) is set while a move runs and while a motor
//      scan runs; it clears 1 ms after the scan enable bit is cleared.
//      The home sensor (0x101 bit 3) reads 1 at position 0 (under a full step).
//
// Lamp
//  L1  0x03 bit 4 switches the selected lamp (0x03 bit 5; both lamps are
//      alike) on; the lamp sensor 0x101 bit 2 mirrors bit 4. A dead lamp
//      (knob) reads 0 and gives no light.
//
// Scan
//  S1  Geometry from the registers alone: 0x04 bits 4-7 = format f: f & 4 ->
//      16-bit samples, f & 3 != 0 -> one mono sub-line, f & 8 (1-bit) is
//      refused; sub-lines = (0x0C bits 0-3) + 1; base resolution by 0x05 bits
//      6-7 (0 -> 600, 1 -> 1200, 2 -> 2400, 3 refused); samples per segment
//      s = (last - first) x dpiFactor / base with first = 0x82-0x84,
//      last = 0x85-0x87, dpiFactor = 0x2C:0x2D (the sensor itself reads
//      last - first pixels per segment, E9); lines = (0x25-0x27) / sub-lines;
//      a raw line is 3 s x sub-lines x bytes per sample. A geometry whose
//      sub-line count disagrees with the format, or with s = 0, refuses the
//      scan (trigger ignored and counted).
//  S2  Each segment is 4.32 inches of the sensor, so the horizontal
//      resolution r is s / 4.32. In image order (the host's reorder) segment
//      1 is leftmost, then segment 2, then segment 0, which overlaps segment
//      2 by two pixels: physical pixel j = i - s for i >= s, i + 2s - 2 for
//      i < s. The sensor's 2400-dpi elements begin 0.85 inch left of the
//      glass's left edge; a sample covers 10368 / s of them, and where that
//      is 2, 4 or 8 (1200, 600 and 300 dpi) the binning delivers each bin
//      one sample late: pixel j covers x from (j - d) / r - 0.85 inch, d = 1
//      there and 0 at 2400 and 200 dpi (a sample of one element, and one of
//      12 that the chip's scaling makes of 1.5 sensor pixels, E9). A pixel
//      sees the glass at its centre. Derived from the engine's dummyPixels,
//      the pixels ahead of a window's first one: 2040, 1021, 511, 256 and
//      170 at 2400, 1200, 600, 300 and 200 dpi are 0.85 r + d, so window
//      pixel 0 begins at the glass's left edge at every resolution.
//  S3  Raw layout: within a sub-line raw sample r is image sample
//      q x s + j with t = n - 1 - r, q = t mod 3, j = t / 3; colour sub-lines
//      are blue, red, green; 16-bit samples little-endian.
//  S4  Line period P = sub-lines x (0x7D-0x7F) x ((0x1D bits 0-4) + 1)
//      ticks. A motor scan (0x02 bit 4 set) first travels: the scan ramp
//      (0xA4:0xA5 scan microsteps), then with fast feed (0x02 bit 3) one full
//      step (0xA2:0xA3), the feed ramp up and down and 0x3D-0x3F feed
//      microsteps, else 0x3D-0x3F scan microsteps. Then come the lines, with
//      the motor's microstep at the scan table's last count c (c x
//      multiplier m ticks). The motor is tied to the line period (the host
//      derives the scan speed from the line time; 0xB2-0xB7 give the ramp's
//      phase within P): when P lies within a quarter microstep of a whole
//      number k of microsteps, every line travels exactly k of them. The
//      engine's truncated counts give P / (c m) = 12.000, 8.007, 8.004,
//      1.000 and 2.000 at 200, 300, 600, 1200 and 2400 dpi: 1 / dpi inch a
//      line. Otherwise the motor runs free at its count, P / (c m)
//      microsteps a line: the white calibration scan's fixed speed gives
//      4.32 and 37.58 at calibration resolutions 300 and 2400 (free), 8.004
//      and 18.79 at 600 and 1200 (tied). Why a quarter: G1. A line is
//      sampled at the middle of its travel. A no-motor scan stands still.
//      The scan moves away from home unless 0x02 bit 2 is set; at the end
//      stop the carriage stays there while the lines go on (counted).
//  S5  Lines are buffered in the image buffer (0xE0 to 0xE6: first unit of
//      segment 1 to last unit of segment 2, 2 KiB units); a full buffer
//      pauses the scan until the host reads. 0x102-0x105 hold the bytes
//      buffered; 0x101 bit 4 is set while a whole line is buffered, bit 6
//      while a scan runs and no line is buffered yet.
//  S6  Clearing 0x01 bit 0 stops the scan and drops buffered data. An image
//      read longer than the bytes the scan can still deliver is refused; a
//      bulk read waits (in simulated time) for its data, at most 10 s.
//  S7  The scan latches geometry, exposures, AFE, shading and gamma when it
//      starts; later register writes do not change a running scan.
//
// Glass and page
//  G1  Carriage y in inches = position / 600 / 16 sixteenths. A white
//      calibration strip (235/255, with dust specks of 77/255, 0.004 inch
//      radius) lies from 0.10 to 0.45 inch across the whole sensor, a dark
//      frame (13/255) from 0.45 inch to the glass and left and right of it
//      (x < 0 or x >= 12 inches); the page lies at the glass's top-left at
//      its stated size; the lid (230/255) covers the rest of the glass.
//      Strip, dust, frame and lid are grey surfaces: those values are what
//      every sensor channel sees of them (E3).
//      The glass begins 6133 sixteenths (0.63885 inch) from home, where the
//      first line of a window at top 0 begins at 200 and 300 dpi: the
//      engine's calibration moves 120 full steps (1920 sixteenths); its
//      white scan at 300 dpi runs a ramp of 28 microsteps at step type 8
//      (56) and 46 free lines (S4) of 4644 ticks at 1075-tick microsteps
//      (46 x 8.64), which leaves the carriage at 2373; the start offset,
//      470/1200 inch, is 235 full steps (3760). The start offsets of the
//      other resolutions, 860, 820 and 580 in 1/2400 inch (215, 205 and 145
//      full steps), assume that the white scan at 600, 1200 and 2400 dpi
//      ends 20, 30 and 90 full steps further than at 300 dpi. The carriage
//      goes 21.2 (46 tied lines of 8 microsteps), 29.8 (23 tied lines of 19)
//      and 83.3 full steps (23 free lines of 37.58), and the engine counts
//      the scan ramps of 28 and 4 microsteps at step type 8 as 3 and 0 full
//      steps where the carriage travels 3.5 and 0.5. No one model of the
//      motor meets all three: the start offsets come in whole multiples of
//      10/2400 inch (2.5 full steps). Relative to the page a window at top
//      0 thus begins 0 at 200 and 300 dpi, +27 sixteenths (+0.0028 inch,
//      +1.7 pixels, down the page) at 600, -3 (-0.4 pixel) at 1200 and -100
//      (-0.0104 inch, -0.26 mm, -25 pixels) at 2400 dpi. Tying the white
//      scan within a quarter microstep puts every resolution closest: tying
//      none leaves 1200 dpi at -13 (-1.6 pixels); tying all of them (4, 8, 19
//      and 38 microsteps a line) leaves 600 and 1200 dpi 56 and 26 sixteenths
//      below 300.
//  G2  The page is sampled at the pixel's glass position (page pixels =
//      stated size / image size): the page pixel under it in the ideal
//      model; in the physical model the bilinear blend of the four page
//      pixels around it, blended in the image's encoded values as a resize
//      of the image blends them. 16-bit page images keep their precision
//      (65535 stands for 255).
//  G3  A page image is sRGB-encoded: the paper's reflectance in each colour
//      is the sRGB-decoded value of the page value (linear light). The
//      sensor measures light, so the page reaches the sensor through its
//      reflectance (E7), never as its encoded value.
//
// Sensor (physical model; the ideal model gives a raw value equal to the
// page value: 8-bit page value, or x 257 for 16 bits, gray = (3R+5G+2B)/10)
//  E1  Lane l = r mod 3 of a sub-line is digitised by AFE channel 1, 2, 0 for
//      l = 0, 1, 2 (variant knob: lanes 0 and 2 swap channels).
//  E2  AFE output (16 bits) = gain x (signal + pedestal[ch] + 48 x offset),
//      clamped to 0..65535; gain = 208 / (283 - code); offset code bit 8 is
//      the sign (set: negative), bits 0-7 the magnitude. 8-bit samples are
//      the output >> 8. Pedestals 2000, 6000, 10000 (channels 0, 1, 2).
//  E3  Signal of a sensor pixel = lamp intensity[colour] x exposure ms x
//      (10368 / N) x response[colour] x sensitivity[pixel] with lamp on, 0
//      off, N being the sensor pixels read per segment (E9: 10368 / N
//      elements binned, 8 at 200 and 300 dpi alike) (response:
//      the grey surface's value of G1, or the page's colour response of E7);
//      intensities R 33000, G 30000, B 26000 per ms. Exposure: colour
//      sub-line blue, red, green from 0x90, 0x8A, 0x8D; gray (one sub-line)
//      sums the three colours' signals with times 0x8A, 0x8D - 0x8A,
//      0x90 - 0x8D, so its gray weights are intensity x time of each colour
//      (after calibration about equal: each colour is exposed to the same
//      level on the strip).
//  E4  Sensitivity: seeded +-10 % per sensor pixel, falling to 70 % over the
//      last 2 % of each segment's ends; dead pixels (0 %) only as many as the
//      deadPixels knob asks (a healthy unit, the default, has none).
//      Fixed-pattern dark noise sigma 60, temporal noise sigma 40 (16-bit
//      units, seeded; normal, the temporal noise cut at 4.3 sigma).
//  E5  Shading (0x01 bit 5 set): out = (v - dark) x gain / unity, unity 16384
//      when 0x06 bit 3 is set else 8192; the entry of raw sensor pixel r
//      (E9) of sub-line k (area k; gray area 0) is entry e = r + 6 of the
//      area, at word (e / 126) x 256 + (e mod 126) x 2 (gap words 252-255
//      skipped unless 0x06 bits 5-7 hold 2, then at word 2e). A sample whose
//      entry lies past the area is left uncorrected.
//  E6  Gamma (0x05 bit 3 set): table k (sub-line k) maps 16-bit v by linear
//      interpolation through (0, 0) and (256 (j + 1), entry j).
//  E7  Colour response. The engine's fixed processing of a colour-matched
//      scan was fitted by the scanner's maker to this sensor, so the sensor
//      is given the response that processing inverts (colour_response.h),
//      derived from the published constants alone: shading brings the
//      strip to 61440; the gamma curve's formula (1.6; entry k = trunc((256
//      (k + 1) / 65536)^(1 / 1.6) x 65536), the chip interpolating as E6);
//      the colour matrix's 30 weights; text enhancement's x 1.1, which the
//      maker uses to lift paper white from about 232 to 255. For a page
//      colour P the samples x before the matrix are solved so that
//      clamp(1.1 x matrix(x)) = P (or, outside the gamut, its nearest
//      reachable colour, E8); each channel's shaded value is the inverse of
//      the chip's gamma curve at the middle of level x (256 x + 128, so the
//      8-bit sample rounds to x; tabulated at sixteenths of a level); its
//      response is 235/255 x shaded / 61440 (the strip's response times its
//      share of the strip's shaded value). The solution is tabulated on a
//      lattice of 33 x 33 x 33 page colours and interpolated (trilinearly)
//      between; the lattice colours around the page's pixels are solved
//      when the page is laid on the glass. A lattice colour is solved
//      from the grey of its mean value outward in eight steps, so all
//      colours lie on the sheet of the matrix that holds the greys (the
//      matrix folds back beyond about sample 157 of pure red, 143 of pure
//      green, 165 of pure blue, where a second, unnatural solution lies).
//      As a function of the page's reflectance (G3) the response of a grey
//      is close to proportional over most tones (response / reflectance
//      0.66 to 0.73 from page value 40 to 232), lower in deep shadow (0.51
//      at 20, where the curve's first segment is straight) and steeper
//      toward paper white (0.79 at 245, 0.98 at 255), where the maker's fit
//      bends to meet text enhancement's clip.
//  E8  Gamut. The colours a colour-matched scan with text enhancement can
//      deliver are clamp(1.1 x matrix(x), 0, 255) for samples x in
//      0..255 each. A page colour outside that set is delivered as its
//      nearest reachable colour: least squares in 8-bit page values (red,
//      green, blue), searched from the grey of the same mean value along
//      the straight line to the colour (E7), so neighbouring colours map to
//      neighbouring colours. Among others: black gives (12, 6, 13), the
//      darkest colour the constant terms allow; greys from 16 to 247 are
//      reached exactly (within 0.05 of a level between the lattice's
//      colours); white gives (255, 255, 253); saturated primaries lose
//      chroma (pure red gives about (194, 19, 0), pure blue (16, 6, 217)).
//  E9  Resolution factor. The sensor reads N = last - first pixels per
//      segment (S1) whatever the resolution factor says, in the raw layout
//      of S3 for 3 N samples; each is exposed and digitised (E1-E4) and
//      shaded with its own entry (E5). Where the factor makes s differ from
//      N, the chip then scales each sub-line to s samples per segment,
//      before gamma (E6): sample j of a segment is the mean of the
//      segment's sensor pixels over its share of them, j N / s to
//      (j + 1) N / s, each weighted by the part of it inside the share. A
//      segment's sensor pixels share its span evenly, so that a sample's
//      share is centred where S2 puts the sample. The engine's 200 dpi is
//      the one such scan: it programs a 200 dpi scan as a 300 dpi one (the
//      sensor set of divisor 4, the pixel range of 1296 pixels, the line
//      time, the 300 dpi calibration's exposures and its 3888 shading
//      entries), and only the factor differs (800 in place of 1200 at
//      base 1200, s = 864). A 200 dpi sample thus holds what 1.5 sensor
//      pixels of 300 dpi saw: a sensor that summed their charge would
//      deliver 1.5 times the light the calibration measured, and shading
//      by sample would lay the entries of other pixels on it, neither of
//      which the engine's calibration could mend. Once calibrated, a page
//      scans to the same tone at every resolution.
// ---------------------------------------------------------------------------
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "busy_log.h"
#include "geometry.h"
#include "sim_types.h"

class VirtualClock;

namespace ktsim {

// Sparse chip memory: 4 KiB pages created on first write.
class ChipMemory {
public:
    void write(uint32_t address, const uint8_t* data, uint32_t length);
    void read(uint32_t address, uint8_t* data, uint32_t length) const;
    std::vector<uint8_t> read(uint32_t address, uint32_t length) const;
    uint16_t word(uint32_t address) const;  // little-endian
private:
    std::map<uint32_t, std::array<uint8_t, 4096>> pages_;
};

class ChipModel {
public:
    ChipModel(VirtualClock& clock, const Kt6581Options& options);
    ~ChipModel();

    // Protocol-side entry points.
    void writeRegisters(int bank, const uint8_t* pairs, int count);
    // False when the run leaves the bank.
    bool readRegisters(int bank, uint8_t reg, int n, uint8_t* out);
    void writeClockCode(uint16_t index, uint8_t code);
    // Checks a memory header; fills region on success.
    bool acceptMemoryHeader(uint32_t address, uint32_t length, bool write, MemoryRegion& region);
    void writeMemory(uint32_t address, const uint8_t* data, uint32_t length);
    void readMemory(uint32_t address, uint8_t* data, uint32_t length);
    // Delivers up to length image bytes, waiting in simulated time as the
    // scan produces them; answers the bytes delivered.
    // Waits for lines that are not yet scanned; `spend` (if given) spends
    // that wait on the clock in place of the clock itself, so that the
    // caller can let go of its own lock meanwhile.
    uint32_t readImage(uint8_t* data, uint32_t length,
                       const std::function<void(uint64_t)>& spend = {});
    void latchScanCounter(uint32_t word);
    uint32_t scanCounter() const { return latchedScanCounter_; }
    void counterCommand(uint16_t index, uint32_t word);
    uint32_t counterRead1() const { return counter3_; }
    uint8_t statusByte();
    uint8_t statusFlagByte();

    // Brings time-driven state (motor, scan) up to the clock.
    void update();

    // Inspection for tests.
    uint8_t reg(uint16_t r) const { return r < 0x100 ? bank0_[r] : bank1Written_[r & 0xFF]; }
    uint8_t statusRegister(uint16_t r);  // live bank-1 value
    uint16_t afeRegister(int n) const { return afe_[n & 7]; }
    const std::map<uint16_t, uint8_t>& clockCodes() const { return clockCodes_; }
    const std::vector<std::pair<uint16_t, uint8_t>>& clockCodeHistory() const { return clockHistory_; }
    const ChipMemory& memory() const { return memory_; }
    const std::vector<MemoryWrite>& memoryWrites() const { return memoryWrites_; }
    std::vector<MemoryRegion> regions() const;
    static constexpr size_t kMaxRegions = 9;
    // The regions into out (no allocation: every memory header looks them
    // up); answers their count.
    size_t regionTable(std::array<MemoryRegion, kMaxRegions>& out) const;
    int64_t carriageSixteenths();
    bool motorBusy();
    bool lampOn() const;
    const std::vector<MoveRecord>& moves() const { return moves_; }
    ScanGeometry currentGeometry() const;  // from the registers as they are now
    const ScanGeometry& lastScanGeometry() const { return lastScan_; }
    bool scanActive() const { return scan_ != nullptr; }
    uint32_t linesProduced() const;
    const ChipCounters& counters() const { return counters_; }
    // When the mechanics were busy: motor moves, a motor scan's travel to
    // its first line and its stop (motor), and every line at the programmed
    // line period (lines). A scan that waits for the host to empty its
    // buffer is not busy while it waits.
    const BusyLog& motorBusyLog() const { return motorBusy_; }
    const BusyLog& linesBusyLog() const { return linesBusy_; }
    double lineGlassY(uint32_t line) const;  // of the running or last scan
    double tickUs() const;
    // What sensor channel c (0 red, 1 green, 2 blue) of the physical model
    // sees at x inches from the glass's left edge and y inches from home,
    // as a reflectance (0..1) relative to a perfect white seen with the same
    // lamp and exposure: the grey surfaces' own values, and the page's
    // colour response (rules G2, E7).
    float sensorResponse(double xInch, double yInch, int colour) const;
    // The glass and what lies on it.
    const Glass& glass() const { return glass_; }
    // The raw layout: the image-order sample of raw sample r (n = 3 s).
    static uint32_t rawToImage(uint32_t r, uint32_t n);
    // Model values for tests of the physics.
    float pixelSensitivity(uint32_t imageIndex, uint32_t s) const;
    float pedestal(int channel) const;
    static int laneChannel(int lane, bool swapped);
    static int offsetValue(uint16_t code);
    static double afeGain(uint16_t code);

    Kt6581Options& options() { return options_; }
    bool pageLoaded() const;
    // The gone-after-lines knob fired: the front takes the device off the bus.
    bool goneRequested() const { return goneRequested_; }
    void clearGoneRequest() { goneRequested_ = false; }

private:
    struct Move;
    struct Scan;

    void onRegisterWrite(uint16_t r, uint8_t value, uint8_t old);
    void trigger();
    void startMove();
    bool startScan();
    void stopScan();
    int scanStepType() const;
    int feedStepType() const;
    int stepTypeOf(int code) const;
    int multiplier() const;
    uint32_t reg16(uint8_t r) const { return (uint32_t(bank0_[r]) << 8) | bank0_[uint8_t(r + 1)]; }
    uint32_t reg24(uint8_t r) const {
        return (uint32_t(bank0_[r]) << 16) | (uint32_t(bank0_[uint8_t(r + 1)]) << 8) | bank0_[uint8_t(r + 2)];
    }
    double tableTimeUs(uint32_t address, uint32_t entries) const;
    uint16_t tableLastCount(uint32_t address, uint32_t entries) const;
    void advanceScan(uint64_t nowUs);
    void generateLine(uint32_t line, std::vector<uint8_t>& out);
    int64_t clampPosition(int64_t p) const;
    uint32_t bufferCapacity() const;
    void buildSensor(uint32_t s);

    VirtualClock& clock_;
    Kt6581Options options_;
    std::array<uint8_t, 256> bank0_{};
    std::array<uint8_t, 256> bank1Written_{};
    std::array<uint16_t, 8> afe_{};
    std::map<uint16_t, uint8_t> clockCodes_;
    std::vector<std::pair<uint16_t, uint8_t>> clockHistory_;
    ChipMemory memory_;
    std::vector<MemoryWrite> memoryWrites_;
    uint32_t latchedScanCounter_ = 0;
    uint32_t counter3_ = 0, counter5_ = 0;

    int64_t position_ = 0;  // sixteenth steps
    std::unique_ptr<Move> move_;
    std::vector<MoveRecord> moves_;
    std::unique_ptr<Scan> scan_;
    ScanGeometry lastScan_;
    uint64_t scanMotorStopUs_ = 0;
    ChipCounters counters_;
    BusyLog motorBusy_, linesBusy_;
    Glass glass_;
    std::mt19937 rng_;
    // Sensor non-uniformity per native pixel count s (built lazily).
    uint32_t sensorS_ = 0;
    std::vector<float> sensitivity_;  // by image-order index
    std::vector<float> fixedDark_;
    // Working space of the line being generated, kept from scan to scan.
    struct LineScratch {
        std::vector<uint8_t> bytes;  // the line as the chip sends it
        std::vector<float> seen;     // per sensor pixel, the three channels' responses
        std::vector<double> sensed;  // per sensor pixel, its shaded value (rule E9)
        std::vector<int> ideal;      // per pixel, the ideal sensor's three values
        std::vector<int> nextIdeal;  // those of the line being generated
        Glass::Dust dust;  // the specks the line can meet
        // The geometry the ideal sensor's line in bytes was made for; with
        // idealBytes, bytes holds the ideal line of shape and ideal.
        struct Shape {
            uint32_t rawLineBytes = 0, pixelsPerSegment = 0, samples = 0, subLines = 0;
            bool sixteenBit = false, mono = false;
            bool operator==(const Shape&) const = default;
        };
        Shape shape;
        bool idealBytes = false;
    };
    LineScratch line_;
    std::vector<double> lastLineY_;
    bool goneRequested_ = false;
};

} // namespace ktsim
