// The component library's parts the first screen's templates use, installed once at start-up.
// Views loaded later import the other parts they use (forms, radio groups, switches) themselves.
export {
  ElButton,
  ElButtonGroup,
  ElCheckbox,
  ElDialog,
  ElDrawer,
  ElDropdown,
  ElEmpty,
  ElIcon,
  ElInput,
  ElPagination,
  ElPopover,
  ElProgress,
  ElSelect,
} from 'element-plus'
