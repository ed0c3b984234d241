// Paints the X server's root window (DISPLAY) with text the browser draws: black on white, as an
// X bitmap, so a screen capture shows known text. Returns the same picture as a PNG data URL.
import { execFileSync } from 'node:child_process'
import { writeFileSync } from 'node:fs'

// `lines`: [text, x, y, size in px]; the picture is width x height.
export async function paintRootWithText(page, file, lines, width = 1280, height = 800) {
  const { bits, png } = await page.evaluate(
    ([ls, w, h]) => {
      const c = document.createElement('canvas')
      c.width = w
      c.height = h
      const g = c.getContext('2d')
      g.fillStyle = '#fff'
      g.fillRect(0, 0, w, h)
      g.fillStyle = '#000'
      for (const [text, x, y, size] of ls) {
        g.font = `${size}px "Noto Sans CJK SC", sans-serif`
        g.fillText(text, x, y)
      }
      const d = g.getImageData(0, 0, w, h).data
      const out = []
      for (let i = 0; i < w * h; i += 8) {
        let v = 0
        for (let k = 0; k < 8; k++) if (d[(i + k) * 4] < 128) v |= 1 << k
        out.push(v)
      }
      return { bits: out, png: c.toDataURL('image/png') }
    },
    [lines, width, height],
  )
  const hex = bits.map((b) => '0x' + b.toString(16)).join(',')
  writeFileSync(file, `#define t_width ${width}\n#define t_height ${height}\nstatic unsigned char t_bits[] = {\n${hex}};\n`)
  execFileSync('xsetroot', ['-bitmap', file, '-fg', 'black', '-bg', 'white'], { env: process.env })
  return png
}
