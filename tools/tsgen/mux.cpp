// Packs the record stream into PES packets on the data PID and those into
// transport-stream packets, with PAT/PMT, a video PID carrying the PCR, null
// packets and the requested faults; writes the packets in the chosen layout.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tsgen.h"

namespace tsgen {

namespace {

// Turns the record stream into transport packets in one pass. Muxer::run reads a chunk of random
// size and wraps it in a PES packet, which send_pes cuts into payloads, damages as configured and
// emits among PSI, video and null packets. The count of packets written doubles as the clock, so
// PCR, PTS and the 192-byte layout's timestamps all follow from position. Faults and statistics
// gather in the MuxResult that run returns. Output goes through a Sink; FileSink buffers it and
// splits it over files at given offsets, and needs a final close to write out its buffer.
constexpr uint16_t kNullPid = 0x1FFF;
constexpr uint64_t kMuxRate = 20'000'000;                // bits per second, for the clocks
// Counted in 27 MHz ticks, like pcr_at: 1,080,000 ticks are 40 ms. The PTS delay below is in 90
// kHz ticks instead.
constexpr uint64_t kVideoPesInterval = 27'000'000 / 25;  // one dummy picture per frame
constexpr uint64_t kPtsDelay = 90'000 / 2;               // half a second after the PCR
constexpr uint8_t kRegistration[4] = {'Z', 'R', 'V', 'N'};

// A 16x16 mid-grey MPEG-2 intra picture: sequence header and extension, GOP
// header, picture header and coding extension, one slice. Sent once per
// frame period so that the video PID decodes cleanly.
constexpr uint8_t kPicture[] = {
    0x00, 0x00, 0x01, 0xB3, 0x01, 0x00, 0x10, 0x13, 0xFF, 0xFF, 0xE0, 0x18, 0x00, 0x00,
    0x01, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0xB8, 0x00, 0x08,
    0x00, 0x40, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0F, 0xFF, 0xF8, 0x00, 0x00, 0x01, 0xB5,
    0x8F, 0xFF, 0xF3, 0x41, 0x80, 0x00, 0x00, 0x01, 0x01, 0x13, 0x5A, 0x52, 0x91, 0x10};

// Spreads a 33-bit timestamp over five bytes in groups of 3, 15 and 15 bits, each followed by a
// marker bit of 1; larger values wrap. With prefix 2, 45,000 becomes 21 00 03 5F 91 in hex.
void put_timestamp(uint8_t* p, uint8_t prefix, uint64_t ts) {
  ts &= (1ULL << 33) - 1;
  p[0] = static_cast<uint8_t>(prefix << 4 | ((ts >> 29) & 0x0E) | 1);
  p[1] = static_cast<uint8_t>(ts >> 22);
  p[2] = static_cast<uint8_t>(((ts >> 14) & 0xFE) | 1);
  p[3] = static_cast<uint8_t>(ts >> 7);
  p[4] = static_cast<uint8_t>(((ts << 1) & 0xFE) | 1);
}

// Meant for a single run, since counters, generators and result carry on from where they stand.
// The separate generators keep a draw made for one kind of fault from shifting the sequence of
// another.
class Muxer {
 public:
  Muxer(const Config& config, RecordStream& stream, Sink& sink, Sink* dump)
      : config_(config),
        stream_(stream),
        sink_(sink),
        dump_(dump),
        chunk_rng_(config.seed, kStreamChunk),
        pes_rng_(config.seed, kStreamPes),
        filler_rng_(config.seed, kStreamFiller),
        drop_rng_(config.seed, kStreamFaultBase + 20),
        dup_rng_(config.seed, kStreamFaultBase + 21),
        tei_rng_(config.seed, kStreamFaultBase + 22),
        jump_rng_(config.seed, kStreamFaultBase + 23),
        scramble_rng_(config.seed, kStreamFaultBase + 24),
        disc_rng_(config.seed, kStreamFaultBase + 25),
        af_rng_(config.seed, kStreamFaultBase + 26),
        cc_rng_(config.seed, kStreamFaultBase + 27),
        burst_rng_(config.seed, kStreamFaultBase + 28),
        burst_length_rng_(config.seed, kStreamFaultBase + 29),
        bit_rng_(config.seed, kStreamFaultBase + 30),
        bit_place_rng_(config.seed, kStreamFaultBase + 31) {
    build_psi();
  }

  MuxResult run() {
    write_garbage();
    emit_psi();
    // The chunk is read in behind the header, which takes at most 25 bytes: 9 fixed, 5 of PTS, 4
    // of stuffing and 7 of frame header. The configured chunk_max has to fit in the rest.
    std::vector<uint8_t> pes(65536 + 64);
    uint64_t stream_offset = 0;
    for (;;) {
      uint32_t chunk =
          static_cast<uint32_t>(chunk_rng_.range(config_.chunk_min, config_.chunk_max));
      size_t header = build_pes_header(pes.data(), chunk);
      size_t got = stream_.read(pes.data() + header, chunk);
      if (got == 0) break;
      // The dump gets the plain record bytes, without PES headers and before any fault is applied.
      if (dump_) dump_->write(pes.data() + header, got);
      // The length can only be filled in now, because the last read may return fewer bytes than
      // the chunk asked for.
      finish_pes_header(pes.data(), header, got);
      send_pes(pes.data(), header + got, header, stream_offset);
      stream_offset += got;
      ++result_.stats.pes;
    }
    for (uint64_t at : config_.drop.at) note_unused(at);
    for (const auto& [at, length] : config_.burst.at) note_unused(at);
    for (const Selector* s : {&config_.duplicate, &config_.tei, &config_.cc_jump, &config_.scramble,
                              &config_.discontinuity, &config_.af_only, &config_.bit_errors}) {
      for (uint64_t at : s->at) note_unused(at);
    }
    // One position may be listed for several faults, so the list is sorted to bring duplicates
    // together for unique.
    std::sort(result_.unused_positions.begin(), result_.unused_positions.end());
    result_.unused_positions.erase(
        std::unique(result_.unused_positions.begin(), result_.unused_positions.end()),
        result_.unused_positions.end());
    return result_;
  }

 private:
  void note_unused(uint64_t at) {
    // Positions count from 0: with 100 generated packets, 99 was reached and 100 was not. The
    // count is final only after the loop in run.
    if (at >= result_.stats.data_generated) result_.unused_positions.push_back(at);
  }

  // A packet is 1504 bits, or 2030.4 ticks of 27 MHz at the mux rate. Multiplying before dividing
  // keeps the fraction from adding up as an error: packet 5 is at exactly 10,152.
  uint64_t pcr_at(uint64_t packet) const { return packet * 188 * 8 * 27'000'000 / kMuxRate; }
  uint64_t unit() const { return config_.packet_size; }
  uint64_t sync_offset(uint64_t packet) const {
    // In the 192-byte layout the sync byte follows a 4-byte timestamp. With 100 bytes of garbage,
    // packet 3 has its sync byte at 100 + 576 + 4 = 680.
    return config_.garbage + packet * unit() + (config_.packet_size == 192 ? 4 : 0);
  }

  void write_garbage() {
    Rng rng(config_.seed, kStreamGarbage);
    std::vector<uint8_t> block(65536);
    for (uint64_t left = config_.garbage; left > 0;) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      rng.fill(block.data(), take);
      // No sync bytes: garbage must not look like the start of a packet.
      std::replace(block.begin(), block.begin() + take, uint8_t{0x47}, uint8_t{0x46});
      sink_.write(block.data(), take);
      left -= take;
    }
  }

  // Writes one packet in the output layout.
  void emit(const uint8_t* packet) {
    uint8_t unit_bytes[204];
    size_t n = 0;
    if (config_.packet_size == 192) {
      // Low 30 bits of the 27 MHz clock, big-endian, with the top two bits zero. The value wraps
      // about every 39.8 seconds.
      uint32_t ats = static_cast<uint32_t>(pcr_at(packets_) & 0x3FFFFFFF);
      unit_bytes[0] = static_cast<uint8_t>(ats >> 24);
      unit_bytes[1] = static_cast<uint8_t>(ats >> 16);
      unit_bytes[2] = static_cast<uint8_t>(ats >> 8);
      unit_bytes[3] = static_cast<uint8_t>(ats);
      n = 4;
    }
    std::memcpy(unit_bytes + n, packet, 188);
    n += 188;
    if (config_.packet_size == 204) {
      // The place of the Reed-Solomon parity in this layout holds zeros; no parity is computed.
      std::memset(unit_bytes + n, 0, 16);
      n += 16;
    }
    sink_.write(unit_bytes, n);
    // Until this step packets_ is the index of the packet being written, which the timestamp above
    // and the callers' PCRs and fault entries depend on.
    ++packets_;
    ++result_.stats.total;
  }

  // PAT and PMT go out again every `psi_interval` packets.
  void psi_if_due() {
    // This may emit two packets, so callers run it before they read packets_ for a clock or a
    // fault entry.
    if (packets_ - last_psi_ >= config_.psi_interval) emit_psi();
  }

  // The section must fit in the 183 bytes after the pointer field; what it leaves free stays 0xFF.
  // The continuity counter in byte 3 is set later by emit_psi.
  void build_section_packet(uint8_t* packet, uint16_t pid, const std::vector<uint8_t>& section) {
    std::memset(packet, 0xFF, 188);
    packet[0] = 0x47;
    packet[1] = static_cast<uint8_t>(0x40 | pid >> 8);
    packet[2] = static_cast<uint8_t>(pid);
    packet[3] = 0x10;
    packet[4] = 0;  // pointer field
    std::memcpy(packet + 5, section.data(), section.size());
  }

  static void finish_section(std::vector<uint8_t>& s) {
    // The length counts what follows the 3-byte section header, including the 4 CRC bytes still to
    // come: the 12-byte PAT gets 13. It must be in place before the CRC is taken, because the CRC
    // covers it.
    size_t length = s.size() - 3 + 4;
    s[1] = static_cast<uint8_t>(0xB0 | length >> 8);
    s[2] = static_cast<uint8_t>(length);
    uint32_t crc = crc32_mpeg(s.data(), s.size());
    for (int k = 3; k >= 0; --k) s.push_back(static_cast<uint8_t>(crc >> (8 * k)));
  }

  void build_psi() {
    // Maps program 1 to the PMT PID. The two zeros after the table id are the length that
    // finish_section fills in.
    std::vector<uint8_t> pat = {0x00,
                                0,
                                0,
                                0x00,
                                0x01,
                                0xC1,
                                0x00,
                                0x00,
                                0x00,
                                0x01,
                                static_cast<uint8_t>(0xE0 | config_.pmt_pid >> 8),
                                static_cast<uint8_t>(config_.pmt_pid)};
    finish_section(pat);
    build_section_packet(pat_, 0, pat);

    auto pid_bytes = [](std::vector<uint8_t>& s, uint16_t pid) {
      s.push_back(static_cast<uint8_t>(0xE0 | pid >> 8));
      s.push_back(static_cast<uint8_t>(pid));
    };
    std::vector<uint8_t> pmt = {0x02, 0, 0, 0x00, 0x01, 0xC1, 0x00, 0x00};
    pid_bytes(pmt, config_.video_pid);  // PCR PID
    pmt.insert(pmt.end(), {0xF0, 0x00});
    pmt.push_back(0x02);
    pid_bytes(pmt, config_.video_pid);
    pmt.insert(pmt.end(), {0xF0, 0x00});
    // Stream type 6, private data in PES packets. Its 6 descriptor bytes are a registration
    // descriptor: tag 5, length 4 and the four identifier bytes.
    pmt.push_back(0x06);
    pid_bytes(pmt, config_.data_pid);
    pmt.insert(pmt.end(), {0xF0, 0x06, 0x05, 0x04});
    pmt.insert(pmt.end(), std::begin(kRegistration), std::end(kRegistration));
    finish_section(pmt);
    build_section_packet(pmt_, config_.pmt_pid, pmt);
  }

  void emit_psi() {
    // Only the counter byte changes between repeats, and the section CRC does not cover it, so the
    // packets built in the constructor can be reused.
    pat_[3] = static_cast<uint8_t>(0x10 | (pat_cc_++ & 0x0F));
    emit(pat_);
    pmt_[3] = static_cast<uint8_t>(0x10 | (pmt_cc_++ & 0x0F));
    emit(pmt_);
    result_.stats.psi += 2;
    last_psi_ = packets_;
  }

  // Video packets carry the PCR in every packet and start a PES with a PTS
  // and one picture once per frame period; zero bytes (legal stuffing in a
  // video elementary stream) fill the rest.
  void emit_video() {
    psi_if_due();
    uint8_t p[188];
    uint64_t pcr = pcr_at(packets_);
    bool start = pcr >= next_video_pes_;
    // The next start is counted from this packet's clock, not from the planned time, so late
    // packets never cause a burst of pictures. With the initial 0, the first video packet starts a
    // PES.
    if (start) next_video_pes_ = pcr + kVideoPesInterval;
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((start ? 0x40 : 0) | config_.video_pid >> 8);
    p[2] = static_cast<uint8_t>(config_.video_pid);
    p[3] = static_cast<uint8_t>(0x30 | (video_cc_++ & 0x0F));
    // The adaptation field holds one flags byte and six PCR bytes, which leaves 176 bytes of
    // payload from offset 12.
    p[4] = 7;
    p[5] = static_cast<uint8_t>(0x10 | (start ? 0x40 : 0));
    // The PCR is sent as a 90 kHz base and a 27 MHz remainder from 0 to 299: 1,000,000 becomes
    // base 3333 and extension 100.
    uint64_t base = pcr / 300, ext = pcr % 300;
    p[6] = static_cast<uint8_t>(base >> 25);
    p[7] = static_cast<uint8_t>(base >> 17);
    p[8] = static_cast<uint8_t>(base >> 9);
    p[9] = static_cast<uint8_t>(base >> 1);
    p[10] = static_cast<uint8_t>((base & 1) << 7 | 0x7E | ext >> 8);
    p[11] = static_cast<uint8_t>(ext);
    std::memset(p + 12, 0x00, 176);
    if (start) {
      // The PES length of 0, allowed for video, leaves the packet open-ended, so the zero bytes of
      // later packets still belong to it.
      const uint8_t pes[9] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05};
      std::memcpy(p + 12, pes, 9);
      put_timestamp(p + 21, 0x2, pcr / 300 + kPtsDelay);
      std::memcpy(p + 26, kPicture, sizeof kPicture);
    }
    emit(p);
    ++result_.stats.video;
  }

  void emit_null() {
    psi_if_due();
    uint8_t p[188];
    std::memset(p, 0xFF, 188);
    p[0] = 0x47;
    p[1] = kNullPid >> 8;
    p[2] = kNullPid & 0xFF;
    p[3] = 0x10;
    emit(p);
    ++result_.stats.null;
  }

  // Keeps the data PID at its share of the packets.
  void emit_fillers() {
    // Each data packet earns the fillers that go with it, and fractions carry over. A share of
    // 0.25 earns 3 per packet; a share of 1 earns none, so no video is sent either. The share must
    // be above 0. PSI packets are not counted.
    filler_credit_ += (1.0 - config_.data_share) / config_.data_share;
    while (filler_credit_ >= 1.0) {
      filler_credit_ -= 1.0;
      if (filler_rng_.unit() < 0.5) {
        emit_video();
      } else {
        emit_null();
      }
    }
  }

  // PES header: start code, length (filled in later), flags, optional PTS,
  // optional stuffing, then the 7-byte frame header.
  size_t build_pes_header(uint8_t* p, uint32_t /*chunk*/) {
    bool pts = pes_rng_.range(0, 1) == 1;
    // Kept for finish_pes_header; when false, the length field stays 0.
    real_length_ = pes_rng_.range(0, 1) == 1;
    uint64_t stuffing = pes_rng_.unit() < 0.25 ? pes_rng_.range(1, 4) : 0;
    size_t n = 0;
    p[n++] = 0x00, p[n++] = 0x00, p[n++] = 0x01, p[n++] = 0xBD;
    p[n++] = 0, p[n++] = 0;
    p[n++] = static_cast<uint8_t>(0x80 | (pes_rng_.range(0, 1) ? 0x04 : 0));
    p[n++] = pts ? 0x80 : 0x00;
    // Counts the PTS and the stuffing only, 8 for a PTS with 3 stuffing bytes. The frame header
    // that follows is already PES payload.
    p[n++] = static_cast<uint8_t>((pts ? 5 : 0) + stuffing);
    if (pts) {
      put_timestamp(p + n, 0x2, pcr_at(packets_) / 300 + kPtsDelay);
      n += 5;
    }
    for (uint64_t k = 0; k < stuffing; ++k) p[n++] = 0xFF;
    // Frame header: sync word, a sequence number, then bytes that no AC-3
    // parser accepts (reserved sample rate), so probes leave the PID alone.
    p[n++] = 0x0B, p[n++] = 0x77;
    p[n++] = static_cast<uint8_t>(frame_seq_ >> 8), p[n++] = static_cast<uint8_t>(frame_seq_);
    p[n++] = 0xFF, p[n++] = 0x00, p[n++] = 0x00;
    ++frame_seq_;
    return n;
  }

  void finish_pes_header(uint8_t* p, size_t header, size_t got) {
    // The length leaves out the 6 bytes up to and including the field itself: a 21-byte header
    // with 1000 data bytes gives 1015. A length that does not fit in 16 bits stays 0.
    size_t length = header - 6 + got;
    if (real_length_ && length <= 0xFFFF) {
      p[4] = static_cast<uint8_t>(length >> 8);
      p[5] = static_cast<uint8_t>(length);
    }
  }

  void add_fault(const char* type, uint64_t data_packet, uint64_t packet, bool unit_start,
                 uint64_t stream_offset, uint64_t stream_bytes, int detail = -1) {
    Fault f;
    f.type = type;
    f.data_packet = data_packet;
    f.packet = packet;
    f.sync_offset = sync_offset(packet);
    f.unit_start = unit_start;
    f.stream_offset = stream_offset;
    f.stream_bytes = stream_bytes;
    f.detail = detail;
    result_.faults.push_back(std::move(f));
  }

  // Whether data packet `d` falls in a burst; a burst that starts while
  // another runs lengthens it.
  bool in_burst(uint64_t d) {
    // Must be called exactly once per data packet, because each call may draw from the generator
    // and uses up one packet of the running burst.
    const BurstSpec& b = config_.burst;
    if (!b.active()) return false;
    uint64_t length = 0;
    if (b.exact) {
      if (const auto it = b.at.find(d); it != b.at.end()) length = it->second;
    } else if (burst_rng_.unit() < b.rate) {
      length = burst_length_rng_.range(b.min_length, b.max_length);
    }
    // Taking the larger value extends a burst without adding the lengths. A burst of 5 at packet
    // 10 has 2 left at packet 13; one of 4 starting there makes the whole run 10 to 16.
    burst_left_ = std::max(burst_left_, length);
    if (burst_left_ == 0) return false;
    --burst_left_;
    return true;
  }

  void send_pes(const uint8_t* pes, size_t pes_len, size_t header, uint64_t stream_base) {
    const uint16_t pid = config_.data_pid;
    for (size_t pos = 0; pos < pes_len;) {
      // Numbers each slice of PES data once, sent or not. Duplicates and adaptation-only packets
      // take no number, so they do not shift the positions the configuration refers to.
      const uint64_t d = result_.stats.data_generated++;
      // Every selector is asked for every packet, whatever the others answer, so the outcome of
      // one fault does not decide whether another is evaluated.
      const bool drop = config_.drop.hits(d, drop_rng_);
      const bool dup = config_.duplicate.hits(d, dup_rng_);
      const bool tei = config_.tei.hits(d, tei_rng_);
      const bool jump = config_.cc_jump.hits(d, jump_rng_);
      const bool scramble = config_.scramble.hits(d, scramble_rng_);
      const bool disc = config_.discontinuity.hits(d, disc_rng_);
      const bool af_only = config_.af_only.hits(d, af_rng_);
      const bool burst = in_burst(d);
      const bool bit_error = config_.bit_errors.hits(d, bit_rng_);
      const bool unit_start = pos == 0;

      emit_fillers();

      if (af_only) {
        uint8_t p[188];
        std::memset(p, 0xFF, 188);
        p[0] = 0x47;
        p[1] = static_cast<uint8_t>(pid >> 8);
        p[2] = static_cast<uint8_t>(pid);
        p[3] = static_cast<uint8_t>(0x20 | data_cc_);  // no payload: the counter stays
        p[4] = 183;
        p[5] = 0x00;
        // The fault entry reads packets_, so PSI that is due has to go out first.
        psi_if_due();
        add_fault("af_only", d, packets_, false, stream_base + (pos > header ? pos - header : 0), 0,
                  data_cc_);
        emit(p);
        ++result_.stats.adaptation_only;
      }

      uint8_t cc = static_cast<uint8_t>((data_cc_ + 1) & 0x0F);
      // Adding 2 to 15 modulo 16 can give neither the expected value nor a repeat of the last:
      // after 5, both 5 and 6 are ruled out.
      if (jump || disc) cc = static_cast<uint8_t>((data_cc_ + cc_rng_.range(2, 15)) & 0x0F);
      // Stored even if the packet is then dropped, so that the loss shows as a gap in the counter.
      data_cc_ = cc;

      // The discontinuity flag needs the length and flags bytes of an adaptation field, which
      // leaves at most 182 bytes of payload.
      const size_t af_min = disc ? 2 : 0;
      const size_t take = std::min(184 - af_min, pes_len - pos);
      // A short last slice is padded through the adaptation field: 100 bytes left give 84, made of
      // a length byte of 83, the flags and 82 stuffing bytes. A field of one byte is only a length
      // of 0, without flags.
      const size_t af_total = 184 - take;
      uint8_t p[188];
      p[0] = 0x47;
      p[1] = static_cast<uint8_t>((unit_start ? 0x40 : 0) | pid >> 8);
      p[2] = static_cast<uint8_t>(pid);
      p[3] = static_cast<uint8_t>((af_total > 0 ? 0x30 : 0x10) | cc);
      if (af_total > 0) {
        p[4] = static_cast<uint8_t>(af_total - 1);
        if (af_total >= 2) {
          p[5] = disc ? 0x80 : 0x00;
          std::memset(p + 6, 0xFF, af_total - 2);
        }
      }
      std::memcpy(p + 4 + af_total, pes + pos, take);
      // Clamping to the header end counts record bytes only. A first packet with a 21-byte header
      // and 184 bytes of payload covers 163 of them, starting at stream_base.
      const size_t data_lo = std::max(pos, header), data_hi = std::max(pos + take, header);
      const uint64_t s_off = stream_base + (data_lo - header), s_len = data_hi - data_lo;
      if (tei) p[1] |= 0x80;
      // A bit the receiver's error correction let through: any payload bit,
      // the PES and frame headers' included.
      uint64_t bit_offset = 0, bit_bytes = 0;
      int bit = -1;
      if (bit_error) {
        const size_t at = static_cast<size_t>(bit_place_rng_.range(0, take - 1));
        bit = static_cast<int>(bit_place_rng_.range(0, 7));
        // The flip is made in the packet, not in the PES buffer, and a duplicate repeats it. When
        // it hits a header byte, the fault entry keeps offset and size 0.
        p[4 + af_total + at] ^= static_cast<uint8_t>(1u << bit);
        if (pos + at >= header) {
          bit_offset = stream_base + (pos + at - header);
          bit_bytes = 1;
        }
      }
      int scramble_bits = 0;
      if (scramble) {
        scramble_bits = static_cast<int>(scramble_rng_.range(2, 3));
        // Only the two scrambling control bits are set; the payload itself stays as it was.
        p[3] = static_cast<uint8_t>(p[3] | scramble_bits << 6);
      }
      psi_if_due();
      const uint64_t at = packets_;
      // A discontinuity also moves the counter, so a packet with both faults is entered only as a
      // discontinuity.
      if (jump && !disc) add_fault("cc_jump", d, at, unit_start, s_off, s_len, cc);
      if (disc) add_fault("discontinuity", d, at, unit_start, s_off, s_len, cc);
      if (tei) add_fault("tei", d, at, unit_start, s_off, s_len);
      if (scramble) add_fault("scramble", d, at, unit_start, s_off, s_len, scramble_bits);
      if (bit_error) add_fault("bit_error", d, at, unit_start, bit_offset, bit_bytes, bit);
      // A lost packet does not advance packets_, so its entry carries the index that the next
      // packet written will take. If both causes apply, it is entered as "drop".
      if (drop || burst) {
        add_fault(drop ? "drop" : "burst", d, at, unit_start, s_off, s_len, cc);
      } else {
        emit(p);
        ++result_.stats.data;
        // Only a packet that was sent can be repeated. The copy has the same bytes and counter,
        // PSI may come between the two, and the entry points at the copy.
        if (dup) {
          psi_if_due();
          add_fault("duplicate", d, packets_, unit_start, s_off, s_len, cc);
          emit(p);
          ++result_.stats.data;
        }
      }
      pos += take;
    }
  }

  const Config& config_;
  RecordStream& stream_;
  Sink& sink_;
  Sink* dump_;
  Rng chunk_rng_, pes_rng_, filler_rng_;
  Rng drop_rng_, dup_rng_, tei_rng_, jump_rng_, scramble_rng_, disc_rng_, af_rng_, cc_rng_;
  Rng burst_rng_, burst_length_rng_, bit_rng_, bit_place_rng_;
  uint64_t burst_left_ = 0;
  MuxResult result_;
  uint8_t pat_[188];
  uint8_t pmt_[188];
  uint64_t packets_ = 0;
  uint64_t last_psi_ = 0;
  uint8_t pat_cc_ = 0, pmt_cc_ = 0, video_cc_ = 0;
  uint8_t data_cc_ = 15;  // the first data packet gets 0
  uint64_t next_video_pes_ = 0;
  double filler_credit_ = 0;
  bool real_length_ = false;
  uint16_t frame_seq_ = 0;
};

}  // namespace

// The dump may be null. The sink is not closed here, so a caller using a FileSink still has to
// close it.
MuxResult mux(const Config& config, RecordStream& stream, Sink& sink, Sink* dump) {
  return Muxer(config, stream, sink, dump).run();
}

// There must be one more path than there are offsets. Offsets are ascending positions in the whole
// output, not sizes of the single files.
FileSink::FileSink(std::vector<std::string> paths, std::vector<uint64_t> offsets)
    : paths_(std::move(paths)), offsets_(std::move(offsets)), buffer_(4 << 20) {
  open_next();
}

// Releases the descriptor only. Bytes still in the buffer are not written, so a complete output
// needs close first.
FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void FileSink::open_next() {
  const std::string& path = paths_[index_];
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) throw Error{"cannot create " + path + ": " + std::strerror(errno)};
  outputs_.push_back({path, total_, 0});
}

void FileSink::flush() {
  const uint8_t* p = buffer_.data();
  size_t left = used_;
  // A write may take only part of the data or be interrupted by a signal; the loop goes on until
  // all of it is out.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error{"cannot write " + paths_[index_] + ": " + std::strerror(errno)};
    p += n;
    left -= static_cast<size_t>(n);
  }
  used_ = 0;
}

void FileSink::write(const uint8_t* data, size_t n) {
  while (n > 0) {
    // The split is made only when more bytes arrive. The buffer still belongs to the old file and
    // must be flushed before the descriptor changes. Two equal offsets pass here twice and leave
    // an empty file between them.
    if (index_ < offsets_.size() && total_ == offsets_[index_]) {
      flush();
      ::close(fd_);
      // Cleared before open_next, which may throw; otherwise the destructor would close the same
      // descriptor again.
      fd_ = -1;
      ++index_;
      open_next();
      continue;
    }
    uint64_t room = buffer_.size() - used_;
    // Stops at the next split so that the buffer never holds bytes of two files. With a split at
    // 1000 and 900 bytes written, a 188-byte packet puts 100 bytes in this file and 88 in the
    // next.
    if (index_ < offsets_.size()) room = std::min(room, offsets_[index_] - total_);
    size_t take = static_cast<size_t>(std::min<uint64_t>(room, n));
    std::memcpy(buffer_.data() + used_, data, take);
    used_ += take;
    total_ += take;
    outputs_.back().size += take;
    data += take;
    n -= take;
    // Flushing as soon as the buffer is full guarantees room for the next pass, so the loop always
    // advances.
    if (used_ == buffer_.size()) flush();
  }
}

void FileSink::close() {
  flush();
  // Split points past the end still give their (empty) files.
  while (index_ + 1 < paths_.size()) {
    ::close(fd_);
    fd_ = -1;
    ++index_;
    open_next();
  }
  // The result is checked because some file systems report a failed write only on close. The
  // descriptor is cleared on both paths so that the destructor leaves it alone.
  if (::close(fd_) != 0) {
    fd_ = -1;
    throw Error{"cannot write " + paths_[index_] + ": " + std::strerror(errno)};
  }
  fd_ = -1;
}

}  // namespace tsgen
