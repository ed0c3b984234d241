// The page's hold on its window. Full screen goes through the page's full-screen API, which the
// app window and a browser both honour. The page has no way to hide its own window, so a capture
// that asks for it runs with the window where it is.
export const windowApi = {
  async hide() {},
  async show() {},
  async fullscreen(on) {
    try {
      if (on && !document.fullscreenElement) await document.documentElement.requestFullscreen()
      else if (!on && document.fullscreenElement) await document.exitFullscreen()
    } catch (err) {
      // Without a user gesture the browser refuses; the view works the same in a window.
      console.warn('fullscreen:', err.message)
    }
  },
}
