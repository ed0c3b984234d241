import { defineStore } from 'pinia'
import { CaptureScreenshot, CaptureScreenshotRegion, DownloadImg, OpenDirectory } from '../bindings/controller.js'

const EXCLUDE_KEY = 'screenshotExcludeApp'

function storedExclude(storage) {
  try {
    return storage?.getItem(EXCLUDE_KEY) !== '0'
  } catch {
    return true
  }
}

// A screenshot as the page keeps it: bare Base64 counts as PNG.
export function asDataUrl(image) {
  if (!image) return ''
  return image.startsWith('data:') ? image : `data:image/png;base64,${image}`
}

// Screenshots: the current image, who asked for a region capture, where the last one was saved,
// and the last capture failure (the shell shows its dialog while it is set).
export const useScreenshotStore = defineStore('screenshot', {
  state: () => ({
    base64Image: '',
    screenshotRevision: 0,
    navigationFlag: '',
    savePath: '',
    excludeApp: storedExclude(typeof localStorage === 'object' ? localStorage : null),
    composerShot: '',
    captureError: '',
  }),
  getters: {
    imageUrl: (state) => asDataUrl(state.base64Image),
  },
  actions: {
    setImage(image) {
      this.base64Image = image
      this.screenshotRevision += 1
    },
    // The whole screen, as an image.
    capture() {
      return CaptureScreenshot()
    },
    captureRegion(x, y, width, height) {
      return CaptureScreenshotRegion(x, y, width, height)
    },
    // Saves the current image where the user picks; answers the folder, or '' when cancelled.
    saveImage() {
      return DownloadImg(this.imageUrl)
    },
    openSaveFolder() {
      return OpenDirectory(this.savePath)
    },
  },
})
