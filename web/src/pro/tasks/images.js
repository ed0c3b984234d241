// Images prepared for the model: JPEG of at most 2048 pixels on the longer side, quality 0.9, drawn
// over white (transparent parts would turn black), and refused above 4 MiB of data-URL text.
import { fetchData } from '../../bridge/transport.js'
import { attachmentUrl } from '../../tasks/list.js'

export const MAX_SIDE = 2048
export const MAX_PREPARED = 4 * 1024 * 1024
export const MAX_BREAKDOWN_IMAGES = 8
const QUALITY = 0.9

export class ImageProblem extends Error {
  constructor(key, name = '') {
    super(name ? `${key}: ${name}` : key)
    this.key = key
    this.image = name
  }
}

// The drawn size: the longer side capped, the aspect kept, never enlarged.
export function fitSize(width, height, max = MAX_SIDE) {
  const longer = Math.max(width, height)
  if (longer <= max) return { width, height }
  const scale = max / longer
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) }
}

// The prepared data URL, or an ImageProblem when it is too large to send.
export function checkPrepared(url, name = '') {
  if (url.length > MAX_PREPARED) throw new ImageProblem('taskAI.imageTooLarge', name)
  return url
}

const readBlob = (blob) =>
  new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(reader.result)
    reader.onerror = () => reject(reader.error)
    reader.readAsDataURL(blob)
  })

function canvasOf(width, height) {
  if (typeof OffscreenCanvas === 'function') return new OffscreenCanvas(width, height)
  const c = document.createElement('canvas')
  c.width = width
  c.height = height
  return c
}

const encode = (canvas) =>
  canvas.convertToBlob
    ? canvas.convertToBlob({ type: 'image/jpeg', quality: QUALITY })
    : new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('encode'))), 'image/jpeg', QUALITY))

// Prepares one image (a Blob); `name` goes into the message of a failure.
export async function prepareBlob(blob, name = '') {
  let bitmap
  try {
    bitmap = await createImageBitmap(blob)
  } catch {
    throw new ImageProblem('taskAI.imageUnreadable', name)
  }
  try {
    if (!bitmap.width || !bitmap.height) throw new ImageProblem('taskAI.imageUnreadable', name)
    const { width, height } = fitSize(bitmap.width, bitmap.height)
    const canvas = canvasOf(width, height)
    const g = canvas.getContext('2d')
    g.fillStyle = '#fff'
    g.fillRect(0, 0, width, height)
    // Mipmapped scaling: close to 'high' for a downscale by two or less, and half its cost.
    g.imageSmoothingQuality = 'medium'
    g.drawImage(bitmap, 0, 0, width, height)
    return checkPrepared(await readBlob(await encode(canvas)), name)
  } finally {
    bitmap.close?.()
  }
}

async function fetchBlob(url, name) {
  let response
  try {
    response = await fetchData(url)
  } catch {
    throw new ImageProblem('taskAI.imageUnreadable', name)
  }
  if (!response.ok) throw new ImageProblem('taskAI.imageUnreadable', name)
  return response.blob()
}

// A base64 data URL as a Blob (the page may not fetch data URLs), or null when it is none.
export function dataUrlBlob(url) {
  const m = /^data:([^;,]*);base64,/.exec(url)
  if (!m) return null
  let text
  try {
    text = atob(url.slice(m[0].length))
  } catch {
    return null
  }
  const bytes = new Uint8Array(text.length)
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i)
  return new Blob([bytes], { type: m[1] })
}

// A data URL or an address of the page, prepared.
export async function prepareUrl(url, name = '') {
  if (url.startsWith('data:')) {
    const blob = dataUrlBlob(url)
    if (!blob) throw new ImageProblem('taskAI.imageUnreadable', name)
    return prepareBlob(blob, name)
  }
  return prepareBlob(await fetchBlob(url, name), name)
}

// A saved task image, read from the attachment route.
export const prepareAttachment = (name) => prepareUrl(attachmentUrl(name), name)

// The images a breakdown sends: the first eight of the task's, each prepared, in order. Two at a
// time, so that eight full-size decodes never sit in memory together.
export async function breakdownImages(task, prepare = prepareAttachment) {
  const names = (task.images || []).filter((n) => typeof n === 'string' && n).slice(0, MAX_BREAKDOWN_IMAGES)
  const out = new Array(names.length)
  let next = 0
  const worker = async () => {
    while (next < names.length) {
      const i = next++
      out[i] = { name: names[i], prepared: await prepare(names[i]) }
    }
  }
  await Promise.all([worker(), worker()])
  return out
}
