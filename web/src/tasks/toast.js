// The page's short messages. Failures of single actions last 3 seconds, archive problems 5.
import { ElMessage } from 'element-plus'

export function toast(message, type = 'error', duration = 3000) {
  return ElMessage({ message: String(message), type, duration, grouping: true, showClose: duration === 0 })
}
