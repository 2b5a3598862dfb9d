/*
 * UpdaterDisplayInterface: the sink for every user-facing text of the
 * orchestration layer (messages, progress bar, spinner), so that the update
 * logic never writes to the console itself.
 */
#ifndef APP_UPDATERDISPLAYINTERFACE_H
#define APP_UPDATERDISPLAYINTERFACE_H

class UpdaterDisplayInterface {
  public:
    enum Level { Info = 0, Error = 1 };

    virtual void display_progress(bool show) = 0;
    virtual void update_progress(double fraction, const char* label) = 0;
    virtual void update_spinner(bool show, const char* label) = 0;
    virtual void info_message(const char* text) = 0;
    virtual void error_message(const char* text) = 0;

    // Silences message() only; progress and direct calls still show.
    void mute_messages(bool on) { m_mute = on; }
    // One line, without its newline; cut to 2047 characters.
    void message(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  protected:
    // The one instance lives on main's stack for the whole run and is never
    // deleted through this base.
    ~UpdaterDisplayInterface() = default;

  private:
    bool m_mute = false; // set by mute_messages
};

#endif
