// Task images come from the bridge only with the page's secret, which an <img> cannot send:
// v-attachment="name" reads the image as the page and shows it from a blob URL of the page (useless
// to anyone else, dragged or copied), once it comes near the view when the image is lazy.
import { fetchData } from '../bridge/transport.js'
import { attachmentUrl } from './list.js'

const shown = new WeakMap() // img -> { name, url }
let watcher = null

function nearView() {
  if (!watcher && typeof IntersectionObserver === 'function') {
    watcher = new IntersectionObserver(
      (entries) => {
        for (const e of entries) {
          if (!e.isIntersecting) continue
          watcher.unobserve(e.target)
          load(e.target)
        }
      },
      { rootMargin: '1250px' },
    )
  }
  return watcher
}

async function load(img) {
  const entry = shown.get(img)
  if (!entry) return
  let blob = null
  try {
    const r = await fetchData(attachmentUrl(entry.name))
    if (r.ok) blob = await r.blob()
  } catch {
    // shown as a missing image
  }
  if (shown.get(img) !== entry || !blob) return
  entry.url = URL.createObjectURL(blob)
  img.src = entry.url
}

function drop(img) {
  const entry = shown.get(img)
  if (!entry) return
  shown.delete(img)
  watcher?.unobserve(img)
  if (entry.url) URL.revokeObjectURL(entry.url)
}

function show(img, name) {
  drop(img)
  shown.set(img, { name, url: '' })
  const lazy = img.getAttribute('loading') === 'lazy' ? nearView() : null
  if (lazy) lazy.observe(img)
  else load(img)
}

export const vAttachment = {
  mounted: (img, { value }) => show(img, value),
  updated: (img, { value }) => shown.get(img)?.name !== value && show(img, value),
  beforeUnmount: drop,
}
