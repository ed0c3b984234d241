// Small images for end-to-end tests, made in Node, and the size a JPEG's frame header names.
import { deflateSync } from 'node:zlib'

// A w x h PNG of one colour: a grey level, or [r, g, b].
export function png(w, h, colour) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
    return c >>> 0
  })
  const crc = (buf) => {
    let c = 0xffffffff
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8)
    return (c ^ 0xffffffff) >>> 0
  }
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length)
    out.writeUInt32BE(data.length, 0)
    out.write(type, 4, 'latin1')
    data.copy(out, 8)
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length)
    return out
  }
  const head = Buffer.alloc(13)
  head.writeUInt32BE(w, 0)
  head.writeUInt32BE(h, 4)
  head[8] = 8
  const pixel = Array.isArray(colour) ? colour : [colour]
  head[9] = pixel.length === 3 ? 2 : 0 // truecolour or greyscale
  const stride = w * pixel.length + 1
  const rows = Buffer.alloc(stride * h)
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) rows.set(pixel, y * stride + 1 + x * pixel.length)
  return Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), chunk('IHDR', head), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))])
}
export const dataURL = (bytes) => `data:image/png;base64,${bytes.toString('base64')}`

// The size a JPEG's frame header names.
export function jpegSize(bytes) {
  for (let i = 2; i + 9 < bytes.length; ) {
    const marker = bytes[i + 1]
    const length = bytes.readUInt16BE(i + 2)
    if (marker >= 0xc0 && marker <= 0xc3) return { w: bytes.readUInt16BE(i + 7), h: bytes.readUInt16BE(i + 5) }
    i += 2 + length
  }
  return null
}
