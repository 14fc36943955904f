// Continuous reception for the libftdi1 binding (link/adapter_libftdi.cpp),
// as the vendor's driver and the kernel's serial driver receive: from open to
// close several bulk IN transfers stay queued on the adapter's USB handle
// (libusb's asynchronous API on libftdi1's libusb_device_handle), and one
// thread handles their events. Each completed transfer gives up the chip's
// two status bytes per packet, its data go to the receive buffer, and it is
// queued again at once. So the chip's 256-byte receive buffer is emptied
// whenever the chip sends (at the latency timer, at the event character, at
// 62 bytes), whether or not the caller is running: a busy host or a caller
// asleep through a pause loses nothing.
//
// The caller takes bytes from the buffer (Available, Take) without touching
// USB. A transfer that fails (the adapter unplugged, the USB stack refusing)
// is not queued again and Failed() turns true. The buffer holds `limit`
// bytes; what comes beyond is dropped and counted (Dropped).
//
// Writes go through Send, which hands the transfer to the same thread to
// submit and waits for its completion there: the caller sleeps until the
// transfer completes instead of handling events itself (libftdi1's own wait
// polls with a zero time-out, spinning as long as another thread handles the
// events), and in the steady state every USB request comes from that one
// thread.
//
// Any thread may handle the context's events (libftdi1's synchronous calls
// do): completions run under the receiver's lock, which is never held across
// a libusb call that may handle events.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

struct libusb_context;
struct libusb_device_handle;
struct libusb_transfer;

class UsbReceiver {
 public:
  static constexpr int kTransfers = 64;        // queued at all times: 64 latency periods of a stalled host
  static constexpr int kTransferSize = 512;    // eight 64-byte packets each
  static constexpr int kRaise = 5;             // the receive thread's nice value below the command's

  UsbReceiver() = default;
  UsbReceiver(const UsbReceiver&) = delete;
  UsbReceiver& operator=(const UsbReceiver&) = delete;
  ~UsbReceiver() { Stop(); }

  // Queues the transfers on `endpoint` (bulk IN) and starts the event thread.
  // `packetSize`: the endpoint's packet size (64 on an FT232R), each packet
  // beginning with the two status bytes. False when no transfer could be
  // queued; nothing runs then.
  bool Start(libusb_context* context, libusb_device_handle* handle, unsigned char endpoint, int packetSize,
             size_t limit);

  // Cancels the transfers, waits until libusb has handed each back and ends
  // the event thread. True when every transfer came back (the handle may be
  // closed); false when some did not within two seconds: then the handle must
  // be left open (closing it under a queued transfer is not allowed).
  bool Stop();

  bool Running() const { return thread_.joinable(); }

  // Sends `count` bytes on bulk OUT `endpoint` as libftdi1's write does: in
  // transfers of at most `chunk` bytes, one after another, each with
  // `timeoutMs`. Returns the bytes sent once the last transfer completed, or
  // -1 when one failed or could not be queued (the adapter is gone).
  int Send(libusb_device_handle* handle, unsigned char endpoint, const uint8_t* data, int count, int chunk,
           unsigned timeoutMs);

  size_t Available() const;
  // Moves up to `count` bytes into `out`; returns how many.
  size_t Take(uint8_t* out, size_t count);
  // A transfer failed or could not be queued again: the adapter is gone or
  // the USB stack refused. Stays true until Stop.
  bool Failed() const;
  // Bytes that found the buffer full, since Start.
  uint64_t Dropped() const;

 private:
  static void Completed(libusb_transfer* transfer);
  void OnCompleted(libusb_transfer* transfer);
  static void Sent(libusb_transfer* transfer);
  void SubmitHandedOver();
  void Run();

  libusb_context* context_ = nullptr;
  int packetSize_ = 64;
  size_t limit_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<uint8_t> buffer_;
  std::vector<libusb_transfer*> transfers_;
  std::vector<bool> queued_;
  std::vector<std::vector<uint8_t>> memory_;
  int inFlight_ = 0;
  libusb_transfer* toSubmit_ = nullptr;  // a write Send hands to the thread
  bool submitDone_ = false;
  int submitResult_ = 0;
  bool closing_ = false;
  bool failed_ = false;
  uint64_t dropped_ = 0;

  std::atomic<bool> stopping_{false};
  std::thread thread_;
};
