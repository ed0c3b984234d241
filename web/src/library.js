// The component library's parts the page's templates use, installed once at start-up.
export {
  ElButton,
  ElButtonGroup,
  ElCheckbox,
  ElDialog,
  ElDrawer,
  ElDropdown,
  ElEmpty,
  ElForm,
  ElIcon,
  ElInput,
  ElPagination,
  ElPopover,
  ElProgress,
  ElRadio,
  ElSelect,
  ElSwitch,
} from 'element-plus'
