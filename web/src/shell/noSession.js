// A tab without a session shows the bridge's page of its cause in a frame, in the page's language
// and theme, at the address it was opened on: a reload asks the open tabs again and lands there.
// A tab whose opening nothing vouched for asks only after the user's click on "Open here".
import { NO_SESSION, sessionPage } from '../bridge/session.js'

export function showNoSession(root, { cause, lang, theme, title, openLabel, onOpen }) {
  const doc = root.ownerDocument
  const box = doc.createElement('div')
  box.className = 'no-session'
  const frame = doc.createElement('iframe')
  frame.className = 'no-session-page'
  frame.title = title
  frame.src = sessionPage(cause, { lang, theme })
  box.append(frame)
  if (cause === NO_SESSION.unconfirmed) {
    const open = doc.createElement('button')
    open.type = 'button'
    open.className = 'no-session-open'
    open.textContent = openLabel
    open.addEventListener('click', (event) => {
      open.disabled = true
      Promise.resolve(onOpen(event)).finally(() => (open.disabled = false))
    })
    box.append(open)
    // The button right under the page's text.
    frame.addEventListener('load', () => {
      const bottom = frame.contentDocument?.body?.getBoundingClientRect().bottom
      if (bottom) frame.style.cssText = `flex: none; height: ${Math.ceil(bottom) + 8}px`
    })
  }
  root.replaceChildren(box)
}
