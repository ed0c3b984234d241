// Screen capture as the page drives it: an optional hidden window around the capture, the
// region the user dragged in device pixels, and where a failure goes.
export const HIDE_SETTLE_MS = 350
export const PERMISSION_CODE = 'SCREEN_RECORDING_PERMISSION_REQUIRED'

export function isPermissionError(text) {
  return String(text || '').includes(PERMISSION_CODE)
}

// The dragged rectangle in device pixels: normalised so that a drag to the left or upwards selects
// the rectangle the user drew, rounded, at least 1 pixel each way.
export function regionFromDrag(start, end, ratio = 1) {
  const r = ratio > 0 ? ratio : 1
  const left = Math.min(start.x, end.x)
  const top = Math.min(start.y, end.y)
  return {
    x: Math.round(left * r),
    y: Math.round(top * r),
    width: Math.max(1, Math.round(Math.abs(end.x - start.x) * r)),
    height: Math.max(1, Math.round(Math.abs(end.y - start.y) * r)),
  }
}

// Runs `capture` with the window hidden when asked (waiting for it to go first), and shows the
// window again whatever happens.
export async function withHiddenWindow(hide, windowApi, capture, sleep = (ms) => new Promise((r) => setTimeout(r, ms))) {
  if (!hide) return capture()
  await windowApi.hide()
  try {
    await sleep(HIDE_SETTLE_MS)
    return await capture()
  } finally {
    await windowApi.show()
  }
}
