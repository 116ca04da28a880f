# Run with cmake -P -DPROGRAM=<program>: fails when the program holds any
# of the libraries' compression entry points, which a program that only
# restores must not carry.
execute_process(COMMAND nm -C ${PROGRAM} RESULT_VARIABLE rc OUTPUT_VARIABLE symbols ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm ${PROGRAM} failed: ${err}")
endif()
if(NOT symbols MATCHES "decode_vlx")
  message(FATAL_ERROR "${PROGRAM} has no symbols to check (stripped?)")
endif()
set(found "")
foreach(encoder read_jpeg decode_scans encode_vlx compress_axr decide_model_order parse_mp3 encode_side_info
        encode_main_data encode_bilevel_image encode_index_image encode_predictive_image velmar_convert_file
        sondrel_convert_file glimmet_convert_file ambrix_convert_file)
  if(symbols MATCHES "orrisk::${encoder}\\(")
    list(APPEND found ${encoder})
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "${PROGRAM} carries compression code: ${found}")
endif()
