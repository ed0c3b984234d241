// Geometry and drawing of the annotator's shapes, in image pixels.
export const COLORS = ['#ff3b30', '#ffcc00', '#34c759', '#007aff', '#111111', '#ffffff']
export const WIDTHS = [3, 6, 10]
export const DEFAULT_COLOR = COLORS[0]
export const DEFAULT_WIDTH = 6
// A PNG data URL longer than this goes out as JPEG.
export const MAX_PNG_DATA_URL = 6 * 1024 * 1024
export const JPEG_QUALITY = 0.95

export function textSize(width) {
  return width * 5 + 12
}

// Strokes smaller than this in both directions are dropped: max(4, 0.4 % of the image width).
export function strokeThreshold(imageWidth) {
  return Math.max(4, imageWidth * 0.004)
}

export function keepsStroke(shape, imageWidth) {
  const t = strokeThreshold(imageWidth)
  return Math.abs(shape.x1 - shape.x0) >= t || Math.abs(shape.y1 - shape.y0) >= t
}

// The two strokes of an arrow's head: from the tip, at ±π/7 from the line back towards its start.
export function arrowHead(x0, y0, x1, y1, width) {
  const length = Math.max(width * 3.5, 14)
  const angle = Math.atan2(y1 - y0, x1 - x0)
  return [angle - Math.PI / 7, angle + Math.PI / 7].map((a) => ({
    x: x1 - length * Math.cos(a),
    y: y1 - length * Math.sin(a),
  }))
}

export function drawShape(ctx, shape) {
  ctx.save()
  ctx.strokeStyle = shape.color
  ctx.fillStyle = shape.color
  ctx.lineWidth = shape.width
  ctx.lineCap = 'round'
  ctx.lineJoin = 'round'
  if (shape.type === 'rect') {
    ctx.strokeRect(
      Math.min(shape.x0, shape.x1),
      Math.min(shape.y0, shape.y1),
      Math.abs(shape.x1 - shape.x0),
      Math.abs(shape.y1 - shape.y0),
    )
  } else if (shape.type === 'arrow') {
    ctx.beginPath()
    ctx.moveTo(shape.x0, shape.y0)
    ctx.lineTo(shape.x1, shape.y1)
    for (const p of arrowHead(shape.x0, shape.y0, shape.x1, shape.y1, shape.width)) {
      ctx.moveTo(shape.x1, shape.y1)
      ctx.lineTo(p.x, p.y)
    }
    ctx.stroke()
  } else if (shape.type === 'text') {
    ctx.font = `${shape.size}px sans-serif`
    ctx.textBaseline = 'top'
    ctx.fillText(shape.text, shape.x, shape.y)
  }
  ctx.restore()
}

// The finished image: PNG, or JPEG at 0.95 when the PNG data URL is longer than 6 MiB of text.
export function exportImage(canvas, limit = MAX_PNG_DATA_URL) {
  const png = canvas.toDataURL('image/png')
  if (png.length <= limit) return png
  return canvas.toDataURL('image/jpeg', JPEG_QUALITY)
}

// The size at which an image of `natural` size is shown inside `box`, keeping its aspect ratio and
// never enlarging it.
export function fitSize(natural, box) {
  if (!natural.width || !natural.height) return { width: 0, height: 0 }
  const scale = Math.min(1, Math.max(0, box.width) / natural.width, Math.max(0, box.height) / natural.height)
  return { width: Math.round(natural.width * scale), height: Math.round(natural.height * scale) }
}
