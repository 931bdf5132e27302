// This machine's status-bar toolkit: a tray on the console.
//
// The whole menu goes to an output descriptor (standard output) each time it
// is replaced; a line on the input descriptor (standard input) holding an
// item id queues a click while the tray reads clicks (set_reading; from the
// start unless told otherwise), and clicks nothing otherwise. Output is written by a thread of its own and only
// the newest menu is kept while the reader is slow, so a full or closed
// output drops menu text but never stalls the loop.
#pragma once

#include "platform/tray.h"

#include <atomic>
#include <memory>

namespace corvane {

class ConsoleTray : public TrayToolkit {
 public:
  // in_fd < 0: no click reader (someone else pushes clicks).
  explicit ConsoleTray(int in_fd = 0, int out_fd = 1);
  ~ConsoleTray() override;
  ConsoleTray(const ConsoleTray&) = delete;
  ConsoleTray& operator=(const ConsoleTray&) = delete;

  Result<std::string> new_item_id() override;
  // Error "spawn console tray thread: {}" when the writer or the click
  // reader could not start (see started()).
  Status create_tray(const TrayIcon& icon, std::string_view tooltip, const Menu& menu) override;
  void set_menu(const Menu& menu) override;
  void run(const std::function<void(LoopControl&)>& on_wake) override;

  // Whether the writer and the click reader started; without them the tray
  // cannot be created.
  const Status& started() const { return started_; }
  // The menu last set; any thread.
  Menu current_menu() const;
  // Whether a line on the input descriptor clicks; any thread.
  void set_reading(bool on) { *reading_ = on; }

 private:
  struct Output;
  std::shared_ptr<Output> out_;
  Status started_ = ok_status();                                                            // the threads' start
  std::shared_ptr<std::atomic<bool>> reading_ = std::make_shared<std::atomic<bool>>(true);  // shared with the reader
  mutable std::mutex menu_mu_;
  Menu menu_;
};

}  // namespace corvane
